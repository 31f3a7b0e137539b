/*
 * Creates or reuses a feature's python virtual environment and installs the modules it needs with
 * pip, for whisper or kokoro. start chooses between recreating, checking the existing environment,
 * or creating it. A check ends in success, in a pip install of just the missing modules, or in a
 * fresh environment; an environment created without error is always followed by installing every
 * required module. Each step picks the whisper or kokoro job type through a template, so the
 * signal wiring is written once. pip output is buffered into whole lines, and each path ends in
 * succeed or fail, which call finish.
 */
#include "installcommand.h"
#include "console.h"

#include <texttospeechkokorocheckjob.h>
#include <texttospeechkokoroinstalljob.h>
#include <texttospeechkokoroinstallpythonevenvjob.h>
#include <translation.h>
#include <whisperspeechtotextcheckjob.h>
#include <whisperspeechtotextinstalljob.h>
#include <whisperspeechtotextinstallpythonevenvjob.h>

#include <QFileInfo>
#include <QStandardPaths>

using namespace Qt::Literals::StringLiterals;
using namespace TextEditTextToSpeech;

namespace
{
// espeak-ng is no pip module: environmentChecked drops it from the missing list, and succeed only
// reports it as a system package.
const auto EspeakNg = u"espeak-ng"_s;
} // namespace

InstallCommand::InstallCommand(const Feature &feature, bool recreate, QObject *parent)
    : Command(parent)
    , mFeature(feature)
    , mRecreate(recreate)
{
}

void InstallCommand::start()
{
    const QString venv = mFeature.venvPath();
    if (mRecreate) {
        createEnvironment();
    } else if (!mFeature.venvPip().isEmpty()) {
        printLine(HostKit::i18nd(TRANSLATION_DOMAIN, "Using the existing python virtual environment %1.", venv));
        checkEnvironment();
    } else {
        // Anything else at the path is left alone, and the creation says why.
        if (QFileInfo(venv + u"/pyvenv.cfg"_s).isFile())
            printLine(HostKit::i18nd(TRANSLATION_DOMAIN, "The python virtual environment %1 has no pip: it is created anew.", venv));
        createEnvironment();
    }
}

void InstallCommand::checkEnvironment()
{
    // Without the helper script the check job is skipped, and every required module is handed to
    // pip instead of only the missing ones.
    if (mFeature.helperScriptPath().isEmpty()) {
        printLine(HostKit::i18nd(TRANSLATION_DOMAIN,
                                 "%1 is not on PATH, so the environment cannot be checked: installing every required module.",
                                 mFeature.helperScript()));
        installModules(mFeature.requiredModules());
        return;
    }
    printLine(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:progress", "Checking the environment…"));
    if (mFeature.kind() == Feature::Kind::Whisper)
        startCheckJob<WhisperSpeechToTextCheckJob>();
    else
        startCheckJob<TextToSpeechKokoroCheckJob>();
}

// The three signals lead three ways: all modules present ends in success, a list of missing ones
// goes to environmentChecked, and an environment that fails the check is rebuilt.
template<typename Job> void InstallCommand::startCheckJob()
{
    auto job = new Job(this);
    connect(job, &Job::packagesInstalled, this, [this] {
        printLine(HostKit::i18nd(TRANSLATION_DOMAIN, "Every required module is installed already."));
        succeed();
    });
    connect(job, &Job::needToInstallPackages, this, &InstallCommand::environmentChecked);
    connect(job, &Job::needToReinstall, this, [this] {
        printLine(HostKit::i18nd(TRANSLATION_DOMAIN, "The environment does not answer the check: it is created anew."));
        createEnvironment();
    });
    job->start();
}

void InstallCommand::environmentChecked(const QStringList &missing)
{
    // Example: missing "torch" and "espeak-ng" leaves "torch" for pip; missing only "espeak-ng"
    // leaves nothing, so the command succeeds, and succeed then names espeak-ng as missing.
    QStringList modules = missing;
    modules.removeAll(EspeakNg);
    if (modules.isEmpty()) {
        printLine(HostKit::i18nd(TRANSLATION_DOMAIN, "Nothing to install with pip."));
        succeed();
        return;
    }
    installModules(modules);
}

void InstallCommand::createEnvironment()
{
    // The interpreter is looked up before any job starts, so its absence fails with a message that
    // names it.
    if (mFeature.systemPythonPath().isEmpty()) {
        // i18n: %1 is the python interpreter, such as python3.
        fail(HostKit::i18nd(TRANSLATION_DOMAIN, "%1 was not found on PATH: install it, with its venv module, to create the environment.",
                            mFeature.systemPython()));
        return;
    }
    printLine(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:progress", "Creating the python virtual environment %1…", mFeature.venvPath()));
    if (mFeature.kind() == Feature::Kind::Whisper)
        startEnvironmentJob<WhisperSpeechToTextInstallPythonEvenvJob>();
    else
        startEnvironmentJob<TextToSpeechKokoroInstallPythonEvenvJob>();
}

template<typename Job> void InstallCommand::startEnvironmentJob()
{
    auto job = new Job(this);
    connect(job, &Job::installDone, this, [this] {
        printLine(HostKit::i18nd(TRANSLATION_DOMAIN, "Python virtual environment created."));
        installModules(mFeature.requiredModules());
    });
    // Only the latest message is kept, and it is shown only if installFailed follows.
    connect(job, &Job::installMessage, this, [this](const QString &reason) {
        mEnvironmentFailure = reason;
    });
    connect(job, &Job::installFailed, this, [this] {
        fail(environmentFailureText());
    });
    job->start();
}

QString InstallCommand::environmentFailureText() const
{
    const QString venv = mFeature.venvPath();
    // With no recorded reason, the text points to --verbose, where the libraries' warnings are
    // shown.
    if (mEnvironmentFailure.isEmpty())
        return HostKit::i18nd(TRANSLATION_DOMAIN, "Unable to create the python virtual environment %1 (run with --verbose to see why).",
                              venv);
    QString reason = mEnvironmentFailure;
    // The translated sentence expects %2 to end with a full stop: "No space left" becomes "No
    // space left.".
    if (!reason.endsWith(u'.'))
        reason += u'.';
    // i18n: %2 is the reason, a sentence that ends with a full stop.
    QString text = HostKit::i18nd(TRANSLATION_DOMAIN, "Unable to create the python virtual environment %1: %2", venv, reason);
    // A second line suggesting a fix is added only when the nearest existing folder above the path
    // cannot be written.
    const QString blocked = unwritableAncestor(venv);
    if (!blocked.isEmpty())
        text += u'\n'
            + HostKit::i18nd(TRANSLATION_DOMAIN, "%1 cannot be written to: make it writable, or set HOME to a folder you can write to.",
                             blocked);
    return text;
}

// The nearest folder above path that exists, when it is the one that keeps path from being made.
QString InstallCommand::unwritableAncestor(const QString &path)
{
    QFileInfo info(path);
    // Climbs while nothing exists at the path; a dangling symlink stops the walk, since exists
    // follows the link but isSymLink does not.
    while (!info.exists() && !info.isSymLink()) {
        const QFileInfo parent(info.absolutePath());
        // At the root a folder is its own parent, so a path with no existing ancestor returns
        // empty instead of looping.
        if (parent.absoluteFilePath() == info.absoluteFilePath())
            return {};
        info = parent;
    }
    // Empty when the path itself exists, when the ancestor is not a folder, or when it is
    // writable; e.g. for /home/u/.local/venv with only a read-only /home/u existing, the result is
    // /home/u.
    if (info.absoluteFilePath() == QFileInfo(path).absoluteFilePath() || !info.isDir() || info.isWritable())
        return {};
    return info.absoluteFilePath();
}

void InstallCommand::installModules(const QStringList &modules)
{
    // i18n: %1 is a list of python modules.
    printLine(HostKit::i18nd(TRANSLATION_DOMAIN, "Installing modules: %1", modules.join(u", "_s)));
    if (mFeature.kind() == Feature::Kind::Whisper)
        startModuleJob<WhisperSpeechToTextInstallJob>(modules);
    else
        startModuleJob<TextToSpeechKokoroInstallJob>(modules);
}

// Output goes through printOutput, which holds partial lines until a newline; done and failed
// flush the rest first, so pip's last line prints before the verdict.
template<typename Job> void InstallCommand::startModuleJob(const QStringList &modules)
{
    auto job = new Job(this);
    job->setModules(modules);
    connect(job, &Job::installMessage, this, &InstallCommand::printOutput);
    connect(job, &Job::installDone, this, [this] {
        flushOutput();
        printLine(HostKit::i18nd(TRANSLATION_DOMAIN, "Installation done."));
        succeed();
    });
    connect(job, &Job::installFailed, this, [this] {
        flushOutput();
        fail(HostKit::i18nd(TRANSLATION_DOMAIN, "Installation failed."));
    });
    job->start();
}

void InstallCommand::succeed()
{
    // Parts that pip cannot bring are named, so that a usable check is one step away.
    if (mFeature.helperScriptPath().isEmpty())
        printLine(missingHelperText(mFeature));
    // espeak-ng is looked up on PATH only for kokoro; whisper never reports it.
    if (mFeature.kind() == Feature::Kind::Kokoro && QStandardPaths::findExecutable(EspeakNg).isEmpty())
        printLine(
            HostKit::i18nd(TRANSLATION_DOMAIN,
                           "espeak-ng is missing. Please install it with your package manager, for example: sudo apt install espeak-ng"));
    finish(Success);
}

void InstallCommand::fail(const QString &message)
{
    Console::error(message);
    finish(JobFailed);
}

// Example: chunks "Collecting a\nColl" and then "ecting b\n" print "Collecting a" and "Collecting
// b", leaving nothing pending.
void InstallCommand::printOutput(const QString &chunk)
{
    mPendingOutput += chunk;
    qsizetype end = mPendingOutput.indexOf(u'\n');
    while (end >= 0) {
        printLine(mPendingOutput.left(end));
        mPendingOutput.remove(0, end + 1);
        end = mPendingOutput.indexOf(u'\n');
    }
}

void InstallCommand::flushOutput()
{
    // printLine drops blank text, so flushing with nothing pending prints nothing.
    printLine(mPendingOutput);
    mPendingOutput.clear();
}

void InstallCommand::printLine(const QString &line)
{
    // Example: "Downloading 10%\rDownloading 50%\r\n" loses its trailing "\r\n", and the text
    // after the last carriage return, "Downloading 50%", is what gets printed.
    QString text = line;
    while (!text.isEmpty() && text.back().isSpace())
        text.chop(1);
    // A progress display redraws its line after a carriage return: only the last state counts.
    text = text.mid(text.lastIndexOf(u'\r') + 1);
    // Lines left blank by this trimming are dropped.
    if (!text.trimmed().isEmpty())
        Console::out(text);
}
