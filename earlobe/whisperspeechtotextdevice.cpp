/*
 * Runs a long-lived Python helper and exchanges frames with it over stdin and stdout. A frame is
 * one line of compact JSON, optionally followed by as many raw bytes as its "size" field gives.
 * clear() cancels any utterance still running and sends "start" with a new id and the settings
 * from initialize(). Each writeData() then forwards audio as an "audio" frame, and finish() sends
 * "stop". Replies collect in mBuffer, are cut into frames by takeFrames() and are dispatched by
 * handleFrame(), which turns them into signals and ignores text for any id but the current one.
 * stopProcess(), called from the destructor, asks the helper to quit and kills it if it does not.
 */
#include "whisperspeechtotextdevice.h"
#include "speechtotext_whisper_debug.h"

#include <translation.h>
#include <whisperspeechtotextutils.h>

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>

using namespace Qt::Literals::StringLiterals;

namespace
{
// How long ensureProcess() blocks for the helper to start; on timeout it returns false.
constexpr int StartTimeoutMs = 5000;
// stopProcess() waits this long after the quit frame and then kills, waiting KillTimeoutMs more.
constexpr int QuitTimeoutMs = 2000;
constexpr int KillTimeoutMs = 1000;
// No reply comes anywhere near this; a line that grows beyond it without a line feed is
// garbage, and keeping it would let a broken helper make the host buffer without end.
constexpr qsizetype MaxReplyLineBytes = 1024 * 1024;

// A whole, non-negative number of payload bytes; anything else means "no payload".
qint64 payloadSize(const QJsonObject &header)
{
    // toInteger(0) gives 0 for a missing field, a non-number or a fraction, and qMax turns a
    // negative size into 0. For example, "size": -5 and "size": 2.5 both become 0.
    return qMax<qint64>(0, header.value("size"_L1).toInteger(0));
}

QJsonObject parseHeader(const QByteArray &buffer, qsizetype from, qsizetype length)
{
    // fromRawData wraps this slice of the buffer without copying it, so the buffer must stay
    // unchanged while line is parsed, which happens at once.
    const QByteArray line = QByteArray::fromRawData(buffer.constData() + from, length);
    // Invalid JSON or a top-level array gives an empty object.
    return QJsonDocument::fromJson(line).object();
}

QJsonObject command(QLatin1StringView name, qint32 id)
{
    // Every request carries its utterance id, and replies are matched against mUtteranceId by
    // their own "id".
    return {{"cmd"_L1, name}, {"id"_L1, id}};
}
} // namespace

WhisperSpeechToTextDevice::WhisperSpeechToTextDevice(QObject *parent)
    : QIODevice(parent)
{
    // The device is opened at construction so that hosts can write() audio to it straight away.
    if (!open(QIODevice::ReadWrite))
        qCWarning(SPEECHTOTEXT_WHISPER_LOG) << "Impossible to open WhisperSpeechToTextDevice";
}

WhisperSpeechToTextDevice::~WhisperSpeechToTextDevice()
{
    stopProcess();
}

bool WhisperSpeechToTextDevice::initialize(WhisperSpeechToTextDeviceInfo &&info)
{
    mInfo = std::move(info);
    // The settings are stored even if the helper fails to start, and are sent with the next
    // clear().
    return ensureProcess();
}

WhisperSpeechToTextDevice::WhisperSpeechToTextDeviceInfo WhisperSpeechToTextDevice::info() const
{
    return mInfo;
}

bool WhisperSpeechToTextDevice::available() const
{
    // mAvailable is reset to true at each start and then set from the helper's "ready" reply, so a
    // running helper counts as available until it says otherwise.
    return mProcess && mProcess->state() == QProcess::Running && mAvailable;
}

void WhisperSpeechToTextDevice::clear()
{
    if (!ensureProcess())
        return;

    // Only an utterance still in progress is cancelled. After finish() or an "end" reply, no
    // cancel is sent.
    if (mListening) {
        QJsonObject cancel = command("cancel"_L1, mUtteranceId);
        sendFrame(cancel);
    }

    // Every utterance gets a new id, so late replies for the previous one no longer match and are
    // ignored.
    ++mUtteranceId;
    QJsonObject start = command("start"_L1, mUtteranceId);
    start.insert("sampleFormat"_L1, "int16"_L1);
    start.insert("partials"_L1, mInfo.partials);
    // The pairs refer to mInfo's strings instead of copying them. Empty settings are left out of
    // the frame entirely.
    const std::pair<QLatin1StringView, const QString &> settings[] = {
        {"model"_L1, mInfo.model},   {"language"_L1, mInfo.language}, {"computeType"_L1, mInfo.computeType},
        {"device"_L1, mInfo.device}, {"prompt"_L1, mInfo.prompt},
    };
    for (const auto &[key, value] : settings) {
        if (!value.isEmpty())
            start.insert(key, value);
    }
    if (!mInfo.hotwords.isEmpty())
        start.insert("hotwords"_L1, mInfo.hotwords);
    // 0 means off and is not sent. partials, by contrast, is always sent.
    if (mInfo.endAfterSilence != 0)
        start.insert("endAfterSilence"_L1, mInfo.endAfterSilence);
    sendFrame(start);
    // From here on writeData() forwards audio. The language is cleared until this utterance's
    // "final" reply.
    mListening = true;
    mResultLanguage.clear();
}

void WhisperSpeechToTextDevice::finish()
{
    // Calling finish() with no utterance running, or a second time, sends nothing. The id stays
    // the same, so replies to the stop are still accepted.
    if (!mListening)
        return;
    QJsonObject stop = command("stop"_L1, mUtteranceId);
    sendFrame(stop);
    mListening = false;
}

QString WhisperSpeechToTextDevice::resultLanguage() const
{
    return mResultLanguage;
}

bool WhisperSpeechToTextDevice::isSequential() const
{
    return true;
}

qint64 WhisperSpeechToTextDevice::bytesToWrite() const
{
    // Without a helper nothing can be pending.
    return mProcess ? mProcess->bytesToWrite() : 0;
}

QList<QJsonObject> WhisperSpeechToTextDevice::takeFrames(QByteArray &buffer)
{
    QList<QJsonObject> frames;
    qsizetype position = 0;
    while (position < buffer.size()) {
        // Each frame begins with a header line ending in '\n'. An incomplete header at the end
        // stays in the buffer for the next read.
        const qsizetype lineFeed = buffer.indexOf('\n', position);
        if (lineFeed < 0)
            break;
        const QJsonObject header = parseHeader(buffer, position, lineFeed - position);
        const qint64 size = payloadSize(header);
        // Compared against what is left rather than added to the position: a helper may
        // announce any size up to the largest 64-bit number, and the sum must not wrap.
        const qint64 available = buffer.size() - (lineFeed + 1);
        // The frame is kept whole until its payload has fully arrived. For example, with size 100
        // but only 40 bytes after the line feed, the loop stops and the header stays in the buffer
        // too.
        if (size > available)
            break;
        // An unparsable header becomes an empty object with size 0, so only its line is stepped
        // over and no frame is returned.
        if (!header.isEmpty())
            frames.append(header);
        position = lineFeed + 1 + size;
    }
    // The consumed bytes are removed in one go after the loop, not frame by frame.
    buffer.remove(0, position);
    return frames;
}

qint64 WhisperSpeechToTextDevice::readData(char *data, qint64 maxSize)
{
    // Nothing is ever readable here; results reach the host only through the signals.
    Q_UNUSED(data)
    Q_UNUSED(maxSize)
    return 0;
}

qint64 WhisperSpeechToTextDevice::writeData(const char *data, qint64 len)
{
    // Audio written between utterances is reported as written but dropped, so the host's write()
    // does not fail.
    if (len <= 0 || !mListening)
        return len;
    QJsonObject audio = command("audio"_L1, mUtteranceId);
    sendFrame(audio, QByteArray(data, len));
    return len;
}

bool WhisperSpeechToTextDevice::ensureProcess()
{
    // A process that is starting or running is reused; only a stopped or never-started one is
    // (re)started.
    if (mProcess && mProcess->state() != QProcess::NotRunning)
        return true;

    const QString python = WhisperSpeechToTextUtils::venvPython();
    const QString script = WhisperSpeechToTextUtils::pythonScriptPath();
    if (python.isEmpty() || script.isEmpty()) {
        qCWarning(SPEECHTOTEXT_WHISPER_LOG) << "Unable to start whisper: python" << python << "script" << script;
        return false;
    }

    // The QProcess is created and connected only once and reused for restarts, so no signal gets
    // connected twice.
    if (!mProcess) {
        mProcess = new QProcess(this);
        connect(mProcess, &QProcess::readyReadStandardOutput, this, &WhisperSpeechToTextDevice::readProcessOutput);
        connect(mProcess, &QProcess::readyReadStandardError, this, &WhisperSpeechToTextDevice::readProcessError);
        connect(mProcess, &QProcess::finished, this, &WhisperSpeechToTextDevice::handleProcessFinished);
        // Forwarding bytesWritten lets hosts pace their audio by what the pipe has taken.
        connect(mProcess, &QProcess::bytesWritten, this, &QIODevice::bytesWritten);
    }

    // State from the previous helper run is reset so that its leftover bytes or a half-skipped
    // line cannot mix with the new helper's replies.
    mBuffer.clear();
    mDiscardingLine = false;
    mListening = false;
    mAvailable = true;
    mQuitting = false;

    mProcess->start(python, {script, u"serve"_s}, QIODevice::ReadWrite);
    if (!mProcess->waitForStarted(StartTimeoutMs)) {
        qCWarning(SPEECHTOTEXT_WHISPER_LOG) << "Unable to start" << python << mProcess->errorString();
        return false;
    }
    return true;
}

void WhisperSpeechToTextDevice::sendFrame(QJsonObject &command, const QByteArray &payload)
{
    // Frames sent while the helper is not running are logged and dropped, not queued.
    if (!mProcess || mProcess->state() != QProcess::Running) {
        qCWarning(SPEECHTOTEXT_WHISPER_LOG) << "Unable to send" << command << ": whisper_helper.py is not running";
        return;
    }
    // The size is written into the caller's object, which is why command is passed by non-const
    // reference.
    if (!payload.isEmpty())
        command.insert("size"_L1, qint64(payload.size()));
    mProcess->write(QJsonDocument(command).toJson(QJsonDocument::Compact));
    // The header line ends here and the raw payload follows straight after it, the same layout
    // that takeFrames() reads on the way back.
    mProcess->write("\n", 1);
    if (!payload.isEmpty())
        mProcess->write(payload);
}

void WhisperSpeechToTextDevice::readProcessOutput()
{
    QByteArray data = mProcess->readAllStandardOutput();
    // While an overlong line is being skipped, everything up to the next line feed is thrown away.
    // A chunk with no line feed is dropped whole, and skipping goes on.
    if (mDiscardingLine) {
        const qsizetype lineFeed = data.indexOf('\n');
        if (lineFeed < 0)
            return;
        data.remove(0, lineFeed + 1);
        mDiscardingLine = false;
    }
    mBuffer.append(data);
    const QList<QJsonObject> frames = takeFrames(mBuffer);
    // Complete frames are taken out first, so only a remainder that has no line feed and is over
    // the limit gets dropped.
    dropOverlongLine();
    for (const QJsonObject &frame : frames)
        handleFrame(frame);
}

void WhisperSpeechToTextDevice::dropOverlongLine()
{
    // A buffer that still holds a line feed is kept, because after takeFrames() that means a
    // header whose payload is still arriving. Without a line feed, for example 1.5 MiB of one
    // unfinished line, the buffer is cleared and the rest of that line is skipped.
    if (mBuffer.size() <= MaxReplyLineBytes || mBuffer.contains('\n'))
        return;
    qCWarning(SPEECHTOTEXT_WHISPER_LOG) << "Dropping a reply line longer than" << MaxReplyLineBytes << "bytes";
    mBuffer.clear();
    mDiscardingLine = true;
}

void WhisperSpeechToTextDevice::readProcessError()
{
    const QByteArray text = mProcess->readAllStandardError().trimmed();
    // stderr is only logged at debug level; it never raises errorOccurred().
    qCDebug(SPEECHTOTEXT_WHISPER_LOG) << "whisper_helper.py:" << QString::fromUtf8(text);
}

bool WhisperSpeechToTextDevice::isCurrentUtterance(const QJsonObject &reply) const
{
    // A reply without a numeric id counts as id 0, which matches only before the first clear().
    return reply.value("id"_L1).toInteger(0) == mUtteranceId;
}

void WhisperSpeechToTextDevice::handleFrame(const QJsonObject &reply)
{
    const QString type = reply.value("type"_L1).toString();
    if (type == "ready"_L1) {
        // A missing or non-boolean "available" counts as false.
        mAvailable = reply.value("available"_L1).toBool(false);
        if (mAvailable)
            return;
        QStringList missing;
        const QJsonArray names = reply.value("missing"_L1).toArray();
        for (const QJsonValue &name : names)
            missing.append(name.toString());
        qCWarning(SPEECHTOTEXT_WHISPER_LOG) << "whisper is not usable, missing:" << missing;
        Q_EMIT errorOccurred(HostKit::i18ndp(TRANSLATION_DOMAIN, "Whisper is not installed. Missing: %2",
                                             "Whisper is not installed. Missing: %2", missing.size(), missing.join(", "_L1)));
    } else if (type == "partial"_L1 || type == "final"_L1) {
        if (!isCurrentUtterance(reply))
            return;
        // The language is taken only from "final" replies, and even when the text is empty.
        if (type == "final"_L1)
            mResultLanguage = reply.value("language"_L1).toString();
        const QString text = reply.value("text"_L1).toString().trimmed();
        // Text that is empty or only whitespace raises no signal.
        if (text.isEmpty())
            return;
        if (type == "partial"_L1)
            Q_EMIT partialResult(text);
        else
            Q_EMIT result(text);
    } else if (type == "end"_L1) {
        if (!isCurrentUtterance(reply))
            return;
        // The helper may end an utterance on its own (silence after speech): it takes no
        // more audio for it, so the device stops sending and the next clear() cancels nothing.
        mListening = false;
        Q_EMIT doneListening();
    } else if (type == "error"_L1) {
        const QString message = reply.value("message"_L1).toString();
        qCWarning(SPEECHTOTEXT_WHISPER_LOG) << "whisper_helper.py reported:" << message;
        Q_EMIT errorOccurred(message);
    } else {
        qCDebug(SPEECHTOTEXT_WHISPER_LOG) << "Unhandled frame:" << reply;
    }
}

void WhisperSpeechToTextDevice::handleProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    // Whether or not the exit was asked for, the utterance and any buffered replies are dropped,
    // and the next ensureProcess() starts a new helper.
    mListening = false;
    mBuffer.clear();
    mDiscardingLine = false;
    // An exit asked for by stopProcess() is not reported as an error.
    if (mQuitting)
        return;
    qCWarning(SPEECHTOTEXT_WHISPER_LOG) << "whisper_helper.py stopped. Exit code:" << exitCode << exitStatus;
    Q_EMIT errorOccurred(HostKit::i18nd(TRANSLATION_DOMAIN, "The whisper backend stopped unexpectedly."));
}

void WhisperSpeechToTextDevice::stopProcess()
{
    if (!mProcess || mProcess->state() == QProcess::NotRunning)
        return;
    // Set before the quit frame so that handleProcessFinished() stays silent about this exit.
    mQuitting = true;
    QJsonObject quit{{"cmd"_L1, "quit"_L1}};
    sendFrame(quit);
    mProcess->closeWriteChannel();
    // Blocks for up to QuitTimeoutMs and then up to KillTimeoutMs more, so the destructor can take
    // about three seconds.
    if (!mProcess->waitForFinished(QuitTimeoutMs)) {
        mProcess->kill();
        mProcess->waitForFinished(KillTimeoutMs);
    }
    // Whatever the process still reports must not reach a device that is being destroyed.
    mProcess->disconnect(this);
}

// Prints each setting after its name, space-separated.
QDebug operator<<(QDebug d, const WhisperSpeechToTextDevice::WhisperSpeechToTextDeviceInfo &info)
{
    d.space() << "model" << info.model << "language" << info.language << "computeType" << info.computeType << "device" << info.device
              << "prompt" << info.prompt << "partials" << info.partials << "hotwords" << info.hotwords << "endAfterSilence"
              << info.endAfterSilence;
    return d;
}
