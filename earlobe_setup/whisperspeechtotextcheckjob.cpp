/*
 * Runs the Whisper helper script's "check" command with the virtual environment's python and turns
 * its JSON answer into a CheckResult, either asynchronously through start() and signals or
 * blocking through checkSynchronously(). Both paths first look for the script path and then for
 * the venv python. A missing script means a reinstall, and a missing python means every required
 * module counts as missing. start() answers with one of needToReinstall, needToInstallPackages or
 * packagesInstalled and schedules its own deletion on every path, so a caller must not touch the
 * job after it answers. parseCheckResult is the one place where the script's output is read, and
 * both paths use it.
 */
#include "whisperspeechtotextcheckjob.h"
#include "speechtotext_whisperinstall_debug.h"
#include "whisperspeechtotextutils.h"

#include <translation.h>

#include <childprocesses.h>

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

using namespace Qt::Literals::StringLiterals;

namespace
{
// How long checkSynchronously waits for a process it has killed after a timeout, in milliseconds.
constexpr int KillTimeoutMs = 1000;

// Registered when the library loads so that CheckResult can travel through queued signal
// connections; the constructor names it only to silence an unused-variable warning.
const int checkResultMetaTypeId = qRegisterMetaType<WhisperSpeechToTextCheckJob::CheckResult>();

// The script gets its own path first and "check" as its only command, so the process runs as
// "<venv python> <script> check".
QStringList checkArguments(const QString &script)
{
    return {script, u"check"_s};
}

// A result that fails isValid() and whose errorString() asks for a reinstall.
WhisperSpeechToTextCheckJob::CheckResult reinstallResult()
{
    WhisperSpeechToTextCheckJob::CheckResult result;
    result.needReinstall = true;
    return result;
}
} // namespace

// Valid means nothing is left to do: no reinstall is needed and no module is missing.
bool WhisperSpeechToTextCheckJob::CheckResult::isValid() const
{
    return !needReinstall && missing.isEmpty();
}

// A reinstall message wins over missing modules. The plural form follows missing.size(), and the
// names are joined with commas, so {"a", "b"} gives "Missing: a, b". A valid result gives an empty
// string.
QString WhisperSpeechToTextCheckJob::CheckResult::errorString() const
{
    if (needReinstall)
        return HostKit::i18nd(TRANSLATION_DOMAIN, "Whisper is not usable. Please reinstall it.");
    if (!missing.isEmpty())
        // i18n: %2 is the list of what is missing, one or more items.
        return HostKit::i18ndp(TRANSLATION_DOMAIN, "Whisper is not installed. Missing: %2", "Whisper is not installed. Missing: %2",
                               missing.size(), missing.join(", "_L1));
    return {};
}

WhisperSpeechToTextCheckJob::WhisperSpeechToTextCheckJob(QObject *parent)
    : QObject(parent)
{
    Q_UNUSED(checkResultMetaTypeId)
}

WhisperSpeechToTextCheckJob::~WhisperSpeechToTextCheckJob()
{
    HostKit::endChildProcesses(this);
}

// Only the script is tested here; a missing venv python is not a reason to refuse, because start()
// reports it as missing packages.
bool WhisperSpeechToTextCheckJob::canStart() const
{
    return !WhisperSpeechToTextUtils::pythonScriptPath().isEmpty();
}

void WhisperSpeechToTextCheckJob::start()
{
    if (!canStart()) {
        Q_EMIT needToReinstall();
        qCWarning(SPEECHTOTEXT_WHISPERINSTALL_LOG) << "Impossible to start WhisperSpeechToTextCheckJob";
        deleteLater();
        return;
    }

    // An empty path means the environment does not exist yet, so all required modules are reported
    // missing without running anything.
    const QString python = WhisperSpeechToTextUtils::venvPython();
    if (python.isEmpty()) {
        Q_EMIT needToInstallPackages(WhisperSpeechToTextUtils::requiredModules());
        deleteLater();
        return;
    }

    auto process = new QProcess(this);
    connect(process, &QProcess::finished, this, [this, process] {
        // The job answers once, whatever the process reports after this.
        process->disconnect(this);
        process->deleteLater();
        // Only standard output decides; the exit code and stderr are not read. A crash before any
        // JSON is printed gives an empty object and so a reinstall request. Reading after
        // deleteLater works because deletion waits for the event loop.
        const CheckResult result = parseCheckResult(process->readAllStandardOutput());
        if (result.needReinstall)
            Q_EMIT needToReinstall();
        else if (!result.missing.isEmpty())
            Q_EMIT needToInstallPackages(result.missing);
        else
            Q_EMIT packagesInstalled(result);
        deleteLater();
    });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        // A crash or a read error is followed by finished, which answers there. Only FailedToStart
        // comes without finished, so that is the one case handled here.
        if (error != QProcess::FailedToStart)
            return;
        process->disconnect(this);
        qCWarning(SPEECHTOTEXT_WHISPERINSTALL_LOG) << "Unable to start" << process->program() << process->errorString();
        process->deleteLater();
        Q_EMIT needToReinstall();
        deleteLater();
    });
    process->start(python, checkArguments(WhisperSpeechToTextUtils::pythonScriptPath()), QIODevice::ReadWrite);
}

// Blocking twin of start(), with the same decisions returned instead of emitted. timeout goes to
// waitForFinished in milliseconds. A failed start also makes waitForFinished return false, so both
// a timeout and a failed start end in a reinstall result.
WhisperSpeechToTextCheckJob::CheckResult WhisperSpeechToTextCheckJob::checkSynchronously(int timeout)
{
    const QString script = WhisperSpeechToTextUtils::pythonScriptPath();
    if (script.isEmpty()) {
        qCWarning(SPEECHTOTEXT_WHISPERINSTALL_LOG) << "Unable to find" << WhisperSpeechToTextUtils::pythonScript();
        return reinstallResult();
    }

    const QString python = WhisperSpeechToTextUtils::venvPython();
    if (python.isEmpty()) {
        CheckResult result;
        result.missing = WhisperSpeechToTextUtils::requiredModules();
        return result;
    }

    QProcess process;
    process.start(python, checkArguments(script), QIODevice::ReadWrite);
    if (!process.waitForFinished(timeout)) {
        qCWarning(SPEECHTOTEXT_WHISPERINSTALL_LOG) << "whisper check did not answer:" << process.errorString();
        // Stopped here rather than by the destructor, which would complain about a running process.
        process.kill();
        process.waitForFinished(KillTimeoutMs);
        return reinstallResult();
    }
    return parseCheckResult(process.readAllStandardOutput());
}

// Input that is not a JSON object, or an empty object, means the script is unusable. python,
// sampleRate and channels are copied even when modules are missing, and absent keys give "" or 0.
// Example: {"available":false,"missing":["x"," ",3]} yields missing = ["x"], while
// {"available":false} yields needReinstall.
WhisperSpeechToTextCheckJob::CheckResult WhisperSpeechToTextCheckJob::parseCheckResult(const QByteArray &data)
{
    CheckResult result;
    const QJsonObject object = QJsonDocument::fromJson(data).object();
    if (object.isEmpty()) {
        result.needReinstall = true;
        return result;
    }

    result.python = object.value("python"_L1).toString();
    result.sampleRate = object.value("sampleRate"_L1).toInt();
    result.channels = object.value("channels"_L1).toInt();
    // A missing or non-boolean "available" counts as not available.
    if (object.value("available"_L1).toBool(false))
        return result;

    const QJsonArray missing = object.value("missing"_L1).toArray();
    for (const QJsonValue &value : missing) {
        // Anything but a name (a number, null, a blank string) would reach pip as a module
        // and fail the whole installation.
        const QString name = value.toString().trimmed();
        if (!name.isEmpty())
            result.missing.append(name);
    }
    // Reported as not available yet with nothing to install, the environment itself is treated as
    // broken.
    if (result.missing.isEmpty())
        result.needReinstall = true;
    return result;
}
