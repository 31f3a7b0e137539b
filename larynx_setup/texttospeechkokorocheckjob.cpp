/*
 * Asks the Kokoro helper script, run by the virtual environment's interpreter with the "check"
 * argument, whether the installation is usable, and reduces the answer to a CheckResult:
 * reinstall, a list of what is missing, or nothing. start() does this asynchronously, reports the
 * outcome through signals and deletes the job on each path shown. checkSynchronously() blocks the
 * caller and returns the result instead. Both decide in the same order: no script means reinstall,
 * no interpreter means the required modules are missing, and otherwise the parser reads the
 * helper's output.
 */
#include "texttospeechkokorocheckjob.h"
#include "texttospeech_kokoroinstall_debug.h"
#include "texttospeechkokorocheckparser.h"
#include "texttospeechkokoroutils.h"

#include <translation.h>

#include <childprocesses.h>

#include <QDebug>
#include <QProcess>

using namespace Qt::Literals::StringLiterals;

namespace TextEditTextToSpeech
{
namespace
{
// How long checkSynchronously() waits, after killing a check that did not answer, for the process
// to actually end.
constexpr int KillTimeoutMs = 1000;

QStringList checkArguments(const QString &script)
{
    return {script, u"check"_s};
}

// A result that asks for reinstallation and may carry the reason to show. An empty reason makes
// errorString() fall back to the generic message.
TextToSpeechKokoroCheckJob::CheckResult reinstallResult(const QString &helperError = {})
{
    TextToSpeechKokoroCheckJob::CheckResult result;
    result.needReinstall = true;
    result.helperError = helperError;
    return result;
}
} // namespace

// Usable only when no reinstall is needed and nothing is missing.
bool TextToSpeechKokoroCheckJob::CheckResult::isValid() const
{
    return !needReinstall && missing.isEmpty();
}

// The checks run from most to least serious, so a result needing a reinstall never mentions
// missing items. The English text has no %1, so the list fills %2. For example, missing = {a, b}
// gives n = 2 and "Missing: a, b". A translation that uses %1 gets the count there.
QString TextToSpeechKokoroCheckJob::CheckResult::errorString() const
{
    if (needReinstall && !helperError.isEmpty())
        return HostKit::i18nd(TRANSLATION_DOMAIN, "Kokoro is not usable. Please reinstall it. The check said: %1", helperError);
    if (needReinstall)
        return HostKit::i18nd(TRANSLATION_DOMAIN, "Kokoro is not usable. Please reinstall it.");
    if (!missing.isEmpty())
        // i18n: %2 is the list of what is missing, one or more items.
        return HostKit::i18ndp(TRANSLATION_DOMAIN, "Kokoro is not installed. Missing: %2", "Kokoro is not installed. Missing: %2",
                               missing.size(), missing.join(", "_L1));
    return {};
}

TextToSpeechKokoroCheckJob::TextToSpeechKokoroCheckJob(QObject *parent)
    : QObject(parent)
{
}

// Runs before the QObject base destructor deletes the child QProcess, so the process is still
// there to be handled.
TextToSpeechKokoroCheckJob::~TextToSpeechKokoroCheckJob()
{
    HostKit::endChildProcesses(this);
}

// Only the helper script is required here. A missing interpreter is not a reason to refuse:
// start() reports it as modules to install.
bool TextToSpeechKokoroCheckJob::canStart() const
{
    return !TextToSpeechKokoroUtils::pythonScriptPath().isEmpty();
}

void TextToSpeechKokoroCheckJob::start()
{
    // The job cannot run at all, so it reports reinstall without a reason and deletes itself, as
    // the other paths do.
    if (!canStart()) {
        Q_EMIT needToReinstall();
        qCWarning(TEXTTOSPEECH_KOKOROINSTALL_LOG) << "Impossible to start TextToSpeechKokoroCheckJob";
        deleteLater();
        return;
    }

    // Created before the interpreter is looked up and owned by the job, so on the early return
    // below it goes with the job's deleteLater().
    auto process = new QProcess(this);
    connect(process, &QProcess::finished, this, [this, process] {
        // The job answers once, whatever the process reports after this.
        process->disconnect(this);
        process->deleteLater();
        // deleteLater() only takes effect in the event loop, so the output can still be read after
        // it.
        const CheckResult result = TextToSpeechKokoroCheckParser::parse(process->readAllStandardOutput(), process->readAllStandardError());
        if (result.needReinstall)
            reportReinstall(result.helperError);
        else if (!result.missing.isEmpty())
            Q_EMIT needToInstallPackages(result.missing);
        else
            Q_EMIT packagesInstalled();
        deleteLater();
    });
    // An interpreter that cannot be run never finishes; without this the caller would wait
    // for a signal that never comes.
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        // Other errors, such as a crash, are still followed by finished(), which the handler above
        // answers.
        if (error != QProcess::FailedToStart)
            return;
        process->disconnect(this);
        qCWarning(TEXTTOSPEECH_KOKOROINSTALL_LOG) << "Unable to start" << process->program() << process->errorString();
        process->deleteLater();
        reportReinstall(process->errorString());
        deleteLater();
    });

    const QString python = TextToSpeechKokoroUtils::venvPython();
    if (python.isEmpty()) {
        // No environment yet: the modules are what to install first; espeak-ng is asked
        // about once there is an interpreter to run the check with.
        Q_EMIT needToInstallPackages(TextToSpeechKokoroUtils::requiredModules());
        deleteLater();
        return;
    }
    // Both handlers are connected before start(), so no outcome is missed.
    process->start(python, checkArguments(TextToSpeechKokoroUtils::pythonScriptPath()), QIODevice::ReadWrite);
}

// The reason goes out before the plain signal, so a listener of both already has it when reinstall
// is requested.
void TextToSpeechKokoroCheckJob::reportReinstall(const QString &helperError)
{
    if (!helperError.isEmpty())
        Q_EMIT needToReinstallReason(helperError);
    Q_EMIT needToReinstall();
}

// Blocking counterpart of start(): the caller's thread waits up to timeout milliseconds for the
// helper.
TextToSpeechKokoroCheckJob::CheckResult TextToSpeechKokoroCheckJob::checkSynchronously(int timeout)
{
    const QString script = TextToSpeechKokoroUtils::pythonScriptPath();
    if (script.isEmpty()) {
        qCWarning(TEXTTOSPEECH_KOKOROINSTALL_LOG) << "Unable to find" << TextToSpeechKokoroUtils::pythonScript();
        return reinstallResult();
    }

    const QString python = TextToSpeechKokoroUtils::venvPython();
    if (python.isEmpty()) {
        CheckResult result;
        result.missing = TextToSpeechKokoroUtils::requiredModules();
        return result;
    }

    QProcess process;
    process.start(python, checkArguments(script), QIODevice::ReadWrite);
    if (!process.waitForFinished(timeout)) {
        qCWarning(TEXTTOSPEECH_KOKOROINSTALL_LOG) << "kokoro check did not answer:" << process.errorString();
        // Taken before kill(), so the reason describes why the wait failed rather than the kill.
        const QString reason = process.errorString();
        // Stopped here rather than by the destructor, which would complain about a running process.
        process.kill();
        process.waitForFinished(KillTimeoutMs);
        // The helper's last line on standard error, when there is one, is preferred over
        // QProcess's own message.
        const QString helperLine = TextToSpeechKokoroUtils::lastErrorLine(process.readAllStandardError());
        return reinstallResult(helperLine.isEmpty() ? reason : helperLine);
    }
    return TextToSpeechKokoroCheckParser::parse(process.readAllStandardOutput(), process.readAllStandardError());
}
} // namespace TextEditTextToSpeech
