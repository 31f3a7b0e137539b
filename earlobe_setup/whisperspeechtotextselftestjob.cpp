/*
 * Runs the dictation helper script's self-test in a child python process and turns its JSON-lines
 * answer into one Result with a readable summary. start() launches the process once. While the
 * test runs, stage objects become testMessage signals, and the first result object is parsed into
 * mResult. When the process ends, handleFinished decides whether that answer stands. Every path
 * ends in finish(), which emits testDone or testFailed and schedules the job's deletion, so a job
 * runs a single time and callers must connect its signals before calling start().
 */
#include "whisperspeechtotextselftestjob.h"
#include "speechtotext_whisperinstall_debug.h"
#include "whisperspeechtotextutils.h"

#include <jsonlinesprocess.h>
#include <translation.h>

#include <QJsonArray>
#include <QJsonObject>

using namespace Qt::Literals::StringLiterals;

namespace
{
// Any other word, including an empty or missing one, gives Unknown, and readResult never accepts a
// working answer with that verdict.
WhisperSpeechToTextSelfTestJob::Verdict verdictFrom(const QString &text)
{
    using Verdict = WhisperSpeechToTextSelfTestJob::Verdict;
    if (text == "live"_L1)
        return Verdict::LivePartials;
    if (text == "final"_L1)
        return Verdict::FinalTextOnly;
    if (text == "slow"_L1)
        return Verdict::TooSlow;
    return Verdict::Unknown;
}

// Any problem word other than the two known ones, an empty one included, counts as a plain
// failure.
WhisperSpeechToTextSelfTestJob::Problem problemFrom(const QString &text)
{
    using Problem = WhisperSpeechToTextSelfTestJob::Problem;
    if (text == "notDownloaded"_L1)
        return Problem::NotDownloaded;
    if (text == "notInstalled"_L1)
        return Problem::NotInstalled;
    return Problem::Failed;
}

// Unknown gets an empty string; readResult never marks an answer as working with an Unknown
// verdict.
QString verdictText(WhisperSpeechToTextSelfTestJob::Verdict verdict)
{
    using Verdict = WhisperSpeechToTextSelfTestJob::Verdict;
    switch (verdict) {
    case Verdict::LivePartials:
        return HostKit::i18nd(TRANSLATION_DOMAIN, "fast enough for live partials");
    case Verdict::FinalTextOnly:
        return HostKit::i18nd(TRANSLATION_DOMAIN, "fast enough for the final text only");
    case Verdict::TooSlow:
        return HostKit::i18nd(TRANSLATION_DOMAIN, "too slow, try a smaller model");
    case Verdict::Unknown:
        break;
    }
    return {};
}

// Keeps only string entries, trimmed; values that are not strings read as empty and are dropped,
// so [" numpy ", 3, ""] gives ["numpy"].
QStringList names(const QJsonArray &array)
{
    QStringList result;
    for (const QJsonValue &value : array) {
        const QString name = value.toString().trimmed();
        if (!name.isEmpty())
            result.append(name);
    }
    return result;
}

QString oneLine(const QString &text)
{
    // Collapses newlines and runs of blanks into single spaces, so a multi-line error from the
    // helper fits the one-line summary.
    return text.simplified();
}
} // namespace

// Starts from the stored choices, each possibly empty; the setters can replace them before
// start().
WhisperSpeechToTextSelfTestJob::WhisperSpeechToTextSelfTestJob(QObject *parent)
    : QObject(parent)
    , mModel(WhisperSpeechToTextUtils::loadModel())
    , mDevice(WhisperSpeechToTextUtils::loadDevice())
    , mComputeType(WhisperSpeechToTextUtils::loadComputeType())
    , mLanguage(WhisperSpeechToTextUtils::loadLanguage())
{
}

// The process goes with its parent, this job, and is killed on the way.
WhisperSpeechToTextSelfTestJob::~WhisperSpeechToTextSelfTestJob() = default;

void WhisperSpeechToTextSelfTestJob::setModel(const QString &model)
{
    mModel = model;
}

QString WhisperSpeechToTextSelfTestJob::model() const
{
    return mModel;
}

void WhisperSpeechToTextSelfTestJob::setDevice(const QString &device)
{
    mDevice = device;
}

QString WhisperSpeechToTextSelfTestJob::device() const
{
    return mDevice;
}

void WhisperSpeechToTextSelfTestJob::setComputeType(const QString &computeType)
{
    mComputeType = computeType;
}

QString WhisperSpeechToTextSelfTestJob::computeType() const
{
    return mComputeType;
}

void WhisperSpeechToTextSelfTestJob::setLanguage(const QString &language)
{
    mLanguage = language;
}

QString WhisperSpeechToTextSelfTestJob::language() const
{
    return mLanguage;
}

bool WhisperSpeechToTextSelfTestJob::canStart() const
{
    // Both the helper found on PATH and the virtual environment's python must exist; both are
    // looked up again on every call.
    return !WhisperSpeechToTextUtils::pythonScriptPath().isEmpty() && !WhisperSpeechToTextUtils::venvPython().isEmpty();
}

WhisperSpeechToTextSelfTestJob::Result WhisperSpeechToTextSelfTestJob::result() const
{
    return mResult;
}

QStringList WhisperSpeechToTextSelfTestJob::arguments() const
{
    // Blank options are left out so the helper applies its own default: model "small", device " "
    // and language "de" give selftest --model small --language de.
    QStringList arguments{u"selftest"_s};
    const auto add = [&arguments](const QString &option, const QString &value) {
        const QString trimmed = value.trimmed();
        if (!trimmed.isEmpty())
            arguments << option << trimmed;
    };
    add(u"--model"_s, mModel);
    add(u"--device"_s, mDevice);
    add(u"--compute-type"_s, mComputeType);
    add(u"--language"_s, mLanguage);
    return arguments;
}

QString WhisperSpeechToTextSelfTestJob::deviceName(const QString &device)
{
    // Any device other than these two is shown under its own name.
    if (device == "cpu"_L1)
        return HostKit::i18ndc(TRANSLATION_DOMAIN, "@info the processor", "CPU");
    if (device == "cuda"_L1)
        return HostKit::i18ndc(TRANSLATION_DOMAIN, "@info the graphics card", "GPU");
    return device;
}

void WhisperSpeechToTextSelfTestJob::start()
{
    // A second call does nothing, whether or not the first run has finished.
    if (mStarted)
        return;
    mStarted = true;
    if (!canStart()) {
        qCWarning(SPEECHTOTEXT_WHISPERINSTALL_LOG) << "Impossible to start WhisperSpeechToTextSelfTestJob";
        // This finishes the job right away, so testFailed is emitted before start() returns.
        fail(HostKit::i18nd(TRANSLATION_DOMAIN, "its python environment or its helper script is missing. Install it first."));
        return;
    }
    mProcess = new HostKit::JsonLinesProcess(this);
    connect(mProcess, &HostKit::JsonLinesProcess::objectReceived, this, &WhisperSpeechToTextSelfTestJob::handleObject);
    connect(mProcess, &HostKit::JsonLinesProcess::otherLineReceived, this, [](const QString &line) {
        qCDebug(SPEECHTOTEXT_WHISPERINSTALL_LOG) << "whisper self-test said" << line;
    });
    connect(mProcess, &HostKit::JsonLinesProcess::finished, this, &WhisperSpeechToTextSelfTestJob::handleFinished);
    // The helper script is the interpreter's first argument, followed by the selftest command and
    // its options.
    mProcess->start(WhisperSpeechToTextUtils::venvPython(), QStringList{WhisperSpeechToTextUtils::pythonScriptPath()} + arguments());
}

void WhisperSpeechToTextSelfTestJob::handleObject(const QJsonObject &object)
{
    // Only the first result object counts; later results and objects of other types are ignored.
    const QString type = object.value("type"_L1).toString();
    if (type == "stage"_L1)
        handleStage(object);
    else if (type == "result"_L1 && !mHasResult)
        readResult(object);
}

void WhisperSpeechToTextSelfTestJob::handleStage(const QJsonObject &object)
{
    const QString stage = object.value("stage"_L1).toString();
    const QString device = object.value("device"_L1).toString();
    const QString computeType = object.value("computeType"_L1).toString();
    if (stage == "load"_L1) {
        // With nothing stored the helper picks the model: only its answer names it.
        mLoadedModel = object.value("model"_L1).toString(mModel);
        // Kept so that a later fallback stage can name what was tried, since the fallback message
        // reads these rather than its own object.
        mLoadedDevice = device;
        mLoadedComputeType = computeType;
        Q_EMIT testMessage(HostKit::i18nd(TRANSLATION_DOMAIN, "Loading the %1 model…", mLoadedModel));
    } else if (stage == "fallback"_L1) {
        // If no load stage came first, the model, device and compute type in this message are
        // empty.
        Q_EMIT testMessage(HostKit::i18nd(TRANSLATION_DOMAIN,
                                          "The %1 model cannot run on %2 with %3 (%4): dictation uses the CPU with int8 instead.", mLoadedModel,
                                          deviceName(mLoadedDevice), mLoadedComputeType, oneLine(object.value("reason"_L1).toString())));
    } else if (stage == "time"_L1) {
        // Unlike fallback, this reads the device and compute type from the stage object itself.
        Q_EMIT testMessage(
            HostKit::i18nd(TRANSLATION_DOMAIN, "Timing one pass over 30 s of audio on the %1 (%2)…", deviceName(device), computeType));
    }
}

void WhisperSpeechToTextSelfTestJob::readResult(const QJsonObject &object)
{
    // Set first, so handleObject ignores any further result and handleFinished knows that an
    // answer arrived.
    mHasResult = true;
    Result &result = mResult;
    result.model = object.value("model"_L1).toString();
    result.device = object.value("device"_L1).toString();
    result.computeType = object.value("computeType"_L1).toString();
    result.passSeconds = object.value("passSeconds"_L1).toDouble();
    result.loadSeconds = object.value("loadSeconds"_L1).toDouble();
    result.requestedDevice = object.value("requestedDevice"_L1).toString();
    result.requestedComputeType = object.value("requestedComputeType"_L1).toString();
    result.fallbackReason = oneLine(object.value("fallbackReason"_L1).toString());
    result.error = oneLine(object.value("error"_L1).toString());
    result.verdict = verdictFrom(object.value("verdict"_L1).toString());
    // Only an answer that can be read to the end says that dictation works.
    result.works = object.value("ok"_L1).toBool(false) && result.verdict != Verdict::Unknown && object.value("passSeconds"_L1).isDouble()
        && !result.model.isEmpty() && !result.device.isEmpty();
    // Example: ok true and verdict "live", but passSeconds sent as the string "1.2", fails the
    // isDouble check and falls to the unreadable case below.
    if (result.works)
        return;
    // The helper claimed success but a needed field is missing or unknown, so any problem field is
    // ignored and this is reported as a failure.
    if (object.value("ok"_L1).toBool(false)) {
        result.problem = Problem::Failed;
        result.error = HostKit::i18nd(TRANSLATION_DOMAIN, "the test gave an answer that cannot be read");
        return;
    }
    result.problem = problemFrom(object.value("problem"_L1).toString());
    if (result.problem == Problem::NotDownloaded)
        result.missingModel = result.model.isEmpty() ? mModel : result.model;
    if (result.problem == Problem::NotInstalled) {
        result.missingModules = names(object.value("missing"_L1).toArray());
        // An empty or absent list falls back to the full required set, so the summary always names
        // modules.
        if (result.missingModules.isEmpty())
            result.missingModules = WhisperSpeechToTextUtils::requiredModules();
    }
}

void WhisperSpeechToTextSelfTestJob::handleFinished(int exitCode, bool crashed, const QString &errorString)
{
    // The process's last error line is preferred over the generic texts as the reason for a
    // failure.
    const QString lastError = mProcess ? mProcess->lastErrorLine() : QString();
    // A crash overrides any result already read.
    if (crashed) {
        qCWarning(SPEECHTOTEXT_WHISPERINSTALL_LOG) << "whisper self-test stopped:" << errorString << lastError;
        fail(lastError.isEmpty() ? errorString : lastError);
        return;
    }
    const QString stopped = HostKit::i18nd(TRANSLATION_DOMAIN, "the test stopped with exit code %1", exitCode);
    // No answer at all, or a working answer with a non-zero exit code, is a failure; a non-working
    // answer stands whatever the exit code.
    if (!mHasResult || (mResult.works && exitCode != 0)) {
        fail(lastError.isEmpty() ? stopped : lastError);
        return;
    }
    // A failure the helper reported without an error text gets the last error line or the
    // exit-code message.
    if (mResult.problem == Problem::Failed && mResult.error.isEmpty())
        mResult.error = lastError.isEmpty() ? stopped : lastError;
    finish();
}

void WhisperSpeechToTextSelfTestJob::fail(const QString &reason)
{
    // Overrides whatever readResult stored, including a working answer.
    mResult.works = false;
    mResult.problem = Problem::Failed;
    mResult.error = oneLine(reason);
    finish();
}

void WhisperSpeechToTextSelfTestJob::finish()
{
    Result &result = mResult;
    switch (result.problem) {
    case Problem::None:
        // passSeconds is shown with two decimals: 1.234 becomes "1.23".
        result.summary = HostKit::i18nd(TRANSLATION_DOMAIN, "Dictation works: %1 on %2 (%3), %4 s per pass: %5.", result.model,
                                        deviceName(result.device), result.computeType, QString::number(result.passSeconds, 'f', 2),
                                        verdictText(result.verdict));
        break;
    case Problem::NotDownloaded:
        result.summary =
            HostKit::i18nd(TRANSLATION_DOMAIN, "Dictation cannot work yet: the %1 model is not downloaded. Download the %1 model first.",
                           result.missingModel);
        break;
    case Problem::NotInstalled:
        result.summary =
            HostKit::i18ndp(TRANSLATION_DOMAIN, "Dictation cannot work yet: python modules are missing (%2). Install them first.",
                            "Dictation cannot work yet: python modules are missing (%2). Install them first.", result.missingModules.size(),
                            result.missingModules.join(", "_L1));
        break;
    case Problem::Failed:
        result.summary = HostKit::i18nd(TRANSLATION_DOMAIN, "Dictation does not work: %1", result.error);
        break;
    }
    qCDebug(SPEECHTOTEXT_WHISPERINSTALL_LOG) << "whisper self-test:" << result.summary;
    // The signal follows works, while the summary text was chosen by problem.
    if (result.works)
        Q_EMIT testDone(result.summary);
    else
        Q_EMIT testFailed(result.summary);
    // The job deletes itself after its single run, so the caller must not use its pointer
    // afterwards.
    deleteLater();
}
