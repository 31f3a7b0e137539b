/*
 * Runs the Kokoro helper's self-test for one voice and turns its answer into a Result with a
 * translated one-line summary. start() first refuses an unknown voice, a missing helper script or
 * a missing interpreter without running anything. Otherwise the helper runs under the virtual
 * environment's interpreter, and its output arrives as JSON objects, one at a time. Stage objects
 * become progress messages and the first result object is kept. When the process ends, that
 * object, or the way the process ended, decides the outcome, and finish() emits testDone or
 * testFailed and then schedules the job's deletion.
 */
#include "texttospeechkokoroselftestjob.h"
#include "texttospeech_kokoroinstall_debug.h"
#include "texttospeechkokoroutils.h"

#include <jsonlinesprocess.h>
#include <translation.h>

#include <QJsonArray>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace TextEditTextToSpeech
{
namespace
{
// Exact, case-sensitive match against the voice list asked for with All.
bool isKnownVoice(const QString &voice)
{
    const QList<TextToSpeechKokoroUtils::KokoroVoice> voices = TextToSpeechKokoroUtils::kokoroVoices(TextToSpeechKokoroUtils::All);
    return std::any_of(voices.cbegin(), voices.cend(), [&voice](const TextToSpeechKokoroUtils::KokoroVoice &known) {
        return known.identifier == voice;
    });
}

// Anything but the three known words, a missing field included, gives Unknown, which readResult()
// treats as a failure.
TextToSpeechKokoroSelfTestJob::Verdict verdictOf(const QString &text)
{
    if (text == "smooth"_L1)
        return TextToSpeechKokoroSelfTestJob::Verdict::Smooth;
    if (text == "tight"_L1)
        return TextToSpeechKokoroSelfTestJob::Verdict::Tight;
    if (text == "slow"_L1)
        return TextToSpeechKokoroSelfTestJob::Verdict::Slow;
    return TextToSpeechKokoroSelfTestJob::Verdict::Unknown;
}

// An unknown or absent problem name falls back to Failed, whose summary shows the error text.
TextToSpeechKokoroSelfTestJob::Problem problemOf(const QString &text)
{
    if (text == "notDownloaded"_L1)
        return TextToSpeechKokoroSelfTestJob::Problem::NotDownloaded;
    if (text == "missingPackages"_L1)
        return TextToSpeechKokoroSelfTestJob::Problem::MissingPackages;
    if (text == "notInstalled"_L1)
        return TextToSpeechKokoroSelfTestJob::Problem::NotInstalled;
    if (text == "badVoice"_L1)
        return TextToSpeechKokoroSelfTestJob::Problem::BadVoice;
    return TextToSpeechKokoroSelfTestJob::Problem::Failed;
}

// A value that is not an array gives an empty list. Entries are trimmed, and non-string or blank
// ones are dropped.
QStringList stringsOf(const QJsonValue &value)
{
    QStringList strings;
    const QJsonArray array = value.toArray();
    for (const QJsonValue &entry : array) {
        const QString text = entry.toString().trimmed();
        if (!text.isEmpty())
            strings.append(text);
    }
    return strings;
}

// Only cpu and cuda, with or without an index such as cuda:1, get a translated name; any other
// device name is shown as the helper wrote it.
QString deviceName(const QString &device)
{
    if (device == "cpu"_L1)
        return HostKit::i18nd(TRANSLATION_DOMAIN, "CPU");
    if (device == "cuda"_L1 || device.startsWith("cuda:"_L1))
        return HostKit::i18nd(TRANSLATION_DOMAIN, "GPU");
    return device;
}

// Unknown yields an empty text. finish() only uses this with a known verdict, because readResult()
// turns Unknown into a failure.
QString verdictText(TextToSpeechKokoroSelfTestJob::Verdict verdict)
{
    switch (verdict) {
    case TextToSpeechKokoroSelfTestJob::Verdict::Smooth:
        return HostKit::i18nd(TRANSLATION_DOMAIN, "fast enough to read without pauses");
    case TextToSpeechKokoroSelfTestJob::Verdict::Tight:
        return HostKit::i18nd(TRANSLATION_DOMAIN, "just fast enough: reading may pause while the computer is busy");
    case TextToSpeechKokoroSelfTestJob::Verdict::Slow:
        return HostKit::i18nd(TRANSLATION_DOMAIN, "too slow: reading will pause between sentences");
    case TextToSpeechKokoroSelfTestJob::Verdict::Unknown:
        break;
    }
    return {};
}

// Fixed-point with the given decimals: figure(0.456, 2) gives "0.46" and figure(3.0, 1) gives
// "3.0".
QString figure(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}
} // namespace

TextToSpeechKokoroSelfTestJob::TextToSpeechKokoroSelfTestJob(QObject *parent)
    : QObject(parent)
    , mVoice(u"af_heart"_s)
{
}

// The process goes with its parent, this job, and is killed on the way.
TextToSpeechKokoroSelfTestJob::~TextToSpeechKokoroSelfTestJob() = default;

void TextToSpeechKokoroSelfTestJob::setVoice(const QString &voice)
{
    mVoice = voice;
}

QString TextToSpeechKokoroSelfTestJob::voice() const
{
    return mVoice;
}

// Needs the environment's interpreter as well as the script, since the test runs that interpreter.
bool TextToSpeechKokoroSelfTestJob::canStart() const
{
    return !TextToSpeechKokoroUtils::pythonScriptPath().isEmpty() && !TextToSpeechKokoroUtils::venvPython().isEmpty();
}

TextToSpeechKokoroSelfTestJob::Result TextToSpeechKokoroSelfTestJob::result() const
{
    return mResult;
}

void TextToSpeechKokoroSelfTestJob::start()
{
    // Cleared on each start, with the voice recorded first so that even an early refusal names it
    // in the summary.
    mResult = {};
    mResult.voice = mVoice;
    // Refused here rather than by the helper: a voice id from nowhere must not reach a
    // command line, and the answer is the same.
    if (!isKnownVoice(mVoice)) {
        // finish() emits inside start() and schedules deletion, so a caller must connect its slots
        // before calling start().
        finish(Problem::BadVoice);
        return;
    }
    if (!canStart()) {
        qCWarning(TEXTTOSPEECH_KOKOROINSTALL_LOG) << "Impossible to start TextToSpeechKokoroSelfTestJob";
        // A missing script is reported as a failure that names it. With the script present, what
        // is missing is the environment, reported as the required modules to install.
        if (TextToSpeechKokoroUtils::pythonScriptPath().isEmpty()) {
            finish(Problem::Failed, HostKit::i18nd(TRANSLATION_DOMAIN, "the helper %1 cannot be found", TextToSpeechKokoroUtils::pythonScript()));
        } else {
            mResult.missing = TextToSpeechKokoroUtils::requiredModules();
            finish(Problem::NotInstalled);
        }
        return;
    }
    // Parented to the job, so it goes when the job is deleted after finish().
    mProcess = new HostKit::JsonLinesProcess(this);
    connect(mProcess, &HostKit::JsonLinesProcess::objectReceived, this, &TextToSpeechKokoroSelfTestJob::handleObject);
    connect(mProcess, &HostKit::JsonLinesProcess::finished, this, &TextToSpeechKokoroSelfTestJob::handleFinished);
    // The voice goes as its own argument after the script and the selftest command; only a voice
    // from the known list gets this far.
    mProcess->start(TextToSpeechKokoroUtils::venvPython(), {TextToSpeechKokoroUtils::pythonScriptPath(), u"selftest"_s, mVoice});
}

void TextToSpeechKokoroSelfTestJob::handleObject(const QJsonObject &object)
{
    // Objects of any other type are ignored, and only the first result object counts.
    const QString type = object.value("type"_L1).toString();
    if (type == "stage"_L1)
        handleStage(object);
    else if (type == "result"_L1 && mResultObject.isEmpty())
        mResultObject = object;
}

void TextToSpeechKokoroSelfTestJob::handleStage(const QJsonObject &stage)
{
    // The stage may name the voice itself; otherwise the requested one is shown. Stages other than
    // load and time produce no message.
    const QString voice = stage.value("voice"_L1).toString(mVoice);
    const QString name = stage.value("stage"_L1).toString();
    if (name == "load"_L1)
        Q_EMIT testMessage(HostKit::i18nd(TRANSLATION_DOMAIN, "Loading the voice %1…", voice));
    else if (name == "time"_L1)
        Q_EMIT testMessage(HostKit::i18nd(TRANSLATION_DOMAIN, "Timing the synthesis of a test sentence with %1…", voice));
}

void TextToSpeechKokoroSelfTestJob::handleFinished(int exitCode, bool crashed, const QString &errorString)
{
    // A result object decides the outcome whatever the exit code, since the helper has already
    // answered.
    if (!mResultObject.isEmpty()) {
        readResult(mResultObject);
        return;
    }
    // No answer: the helper's own last words say best why, then the way it ended.
    QString reason = mProcess->lastErrorLine();
    // The reason is the last stderr line, then QProcess's error text for a crash, else the exit
    // code. A silent helper that exits with 1 gives "Read-aloud does not work: the test stopped
    // with exit code 1".
    if (reason.isEmpty())
        reason = crashed ? errorString : HostKit::i18nd(TRANSLATION_DOMAIN, "the test stopped with exit code %1", exitCode);
    finish(Problem::Failed, reason);
}

void TextToSpeechKokoroSelfTestJob::readResult(const QJsonObject &object)
{
    // The voice named in the helper's result, when present, replaces the requested one.
    mResult.voice = object.value("voice"_L1).toString(mVoice);
    mResult.missing = stringsOf(object.value("missing"_L1));
    // A missing ok field reads as false, so an answer without it is a failure. The error falls
    // back to the last stderr line, and the problem name picks the kind of failure.
    if (!object.value("ok"_L1).toBool()) {
        QString error = object.value("error"_L1).toString().trimmed();
        if (error.isEmpty())
            error = mProcess->lastErrorLine();
        finish(problemOf(object.value("problem"_L1).toString()), error);
        return;
    }
    // Missing numbers read as 0 and a missing device as cpu; only the verdict is required.
    mResult.device = object.value("device"_L1).toString(u"cpu"_s);
    mResult.loadSeconds = object.value("loadSeconds"_L1).toDouble();
    mResult.synthesisSeconds = object.value("synthesisSeconds"_L1).toDouble();
    mResult.audioSeconds = object.value("audioSeconds"_L1).toDouble();
    mResult.realTimeFactor = object.value("realTimeFactor"_L1).toDouble();
    mResult.verdict = verdictOf(object.value("verdict"_L1).toString());
    if (mResult.verdict == Verdict::Unknown) {
        finish(Problem::Failed, HostKit::i18nd(TRANSLATION_DOMAIN, "the test gave no verdict"));
        return;
    }
    finish(Problem::None);
}

void TextToSpeechKokoroSelfTestJob::finish(Problem problem, const QString &error)
{
    mResult.problem = problem;
    mResult.error = error;
    // works follows the problem alone: only Problem::None counts as working.
    mResult.works = problem == Problem::None;
    const QString voice = mResult.voice;
    switch (problem) {
    case Problem::None:
        // For example, af_heart on cuda with audio 4.0, synthesis 1.3, factor 0.31 and verdict
        // smooth reads "af_heart on GPU, 4.0 s of speech in 1.3 s (real-time factor 0.31): fast
        // enough to read without pauses". All six arguments are filled in one pass, so a % in the
        // voice is not taken for a placeholder.
        mResult.summary = HostKit::i18nd(TRANSLATION_DOMAIN,
                                         "Read-aloud works: %1 on %2, %3 s of speech in %4 s (real-time factor %5): %6.",
                                         voice,
                                         deviceName(mResult.device),
                                         figure(mResult.audioSeconds, 1),
                                         figure(mResult.synthesisSeconds, 1),
                                         figure(mResult.realTimeFactor, 2),
                                         verdictText(mResult.verdict));
        break;
    case Problem::NotDownloaded:
        mResult.summary =
            HostKit::i18nd(TRANSLATION_DOMAIN, "Read-aloud cannot work yet: the voice %1 is not downloaded. Download it first.", voice);
        break;
    case Problem::MissingPackages:
        mResult.summary = HostKit::i18nd(
            TRANSLATION_DOMAIN,
            "Read-aloud cannot work yet: the voice %1 needs python packages that are not installed (%2). Download the voice again to install them.",
            voice,
            mResult.missing.join(", "_L1));
        break;
    case Problem::NotInstalled:
        // The count fills no placeholder in the English text, so the module list goes in %2.
        mResult.summary =
            HostKit::i18ndp(TRANSLATION_DOMAIN, "Read-aloud cannot work yet: python modules are missing (%2). Install them first.",
                            "Read-aloud cannot work yet: python modules are missing (%2). Install them first.", mResult.missing.size(),
                            mResult.missing.join(", "_L1));
        break;
    case Problem::BadVoice:
        mResult.summary = HostKit::i18nd(TRANSLATION_DOMAIN, "Read-aloud cannot work: there is no voice %1.", voice);
        break;
    case Problem::Failed:
        mResult.summary = HostKit::i18nd(TRANSLATION_DOMAIN, "Read-aloud does not work: %1", error);
        break;
    }
    qCDebug(TEXTTOSPEECH_KOKOROINSTALL_LOG).noquote() << "Self-test of" << voice << ":" << mResult.summary;
    // One of the two signals goes out, carrying the same summary that result() holds.
    if (mResult.works)
        Q_EMIT testDone(mResult.summary);
    else
        Q_EMIT testFailed(mResult.summary);
    // Deletion happens once control returns to the event loop, so result() must be read before
    // then.
    deleteLater();
}
} // namespace TextEditTextToSpeech
