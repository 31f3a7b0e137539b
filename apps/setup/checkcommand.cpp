/*
 * Checks the requested features, whisper and kokoro, and prints one status block per feature once
 * every check has answered. start runs a check per feature. A check reports at once when the
 * helper script is missing; otherwise it starts an asynchronous check job whose signals become a
 * report. addReport stores each report by feature kind, and printWhenComplete waits until there
 * are as many reports as requested features. It then prints them in the order of mFeatures and
 * finishes with the largest exit code among them.
 */
#include "checkcommand.h"
#include "console.h"

#include <texttospeechkokorocheckjob.h>
#include <translation.h>
#include <whisperspeechtotextcheckjob.h>

using namespace Qt::Literals::StringLiterals;
using namespace TextEditTextToSpeech;

namespace
{
// Any code other than Success or NotInstalled, JobFailed included, reads as "not usable".
QString statusText(int exitCode)
{
    switch (exitCode) {
    case Command::Success:
        return HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status of a feature", "usable");
    case Command::NotInstalled:
        return HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status of a feature", "not installed");
    default:
        return HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status of a feature", "not usable");
    }
}

// Fills a check result by hand so that a missing helper script is worded by the same errorString
// as a result the whisper job sends.
QString whisperErrorString(const QStringList &missing, bool needReinstall)
{
    WhisperSpeechToTextCheckJob::CheckResult result;
    result.missing = missing;
    result.needReinstall = needReinstall;
    return result.errorString();
}

// Same as for whisper, with the kokoro check result's wording.
QString kokoroErrorString(const QStringList &missing, bool needReinstall)
{
    TextToSpeechKokoroCheckJob::CheckResult result;
    result.missing = missing;
    result.needReinstall = needReinstall;
    return result.errorString();
}
} // namespace

CheckCommand::CheckCommand(const QList<Feature> &features, QObject *parent)
    : Command(parent)
    , mFeatures(features)
{
}

// Reports may come synchronously, while the loop still runs, or later from the jobs; nothing
// prints early because printWhenComplete counts reports against mFeatures.
void CheckCommand::start()
{
    for (const Feature &feature : std::as_const(mFeatures)) {
        if (feature.kind() == Feature::Kind::Whisper)
            checkWhisper();
        else
            checkKokoro();
    }
}

void CheckCommand::checkWhisper()
{
    // The lambdas below capture this Feature by value, so it is still there when a job answers
    // after this method has returned.
    const Feature feature(Feature::Kind::Whisper);
    // The job would only answer "reinstall", which cannot bring the script onto PATH.
    if (feature.helperScriptPath().isEmpty()) {
        addReport(feature, NotInstalled, {whisperErrorString({}, true), missingHelperText(feature)});
        return;
    }

    // Parented to the command, so it lives as long as the command and Command::abandon finds it
    // among the children to disconnect.
    auto job = new WhisperSpeechToTextCheckJob(this);
    connect(job, &WhisperSpeechToTextCheckJob::packagesInstalled, this,
            [this, feature](const WhisperSpeechToTextCheckJob::CheckResult &result) {
                QStringList lines;
                const QString python = feature.venvPython();
                // The interpreter version appears only when the job reported one; without it the
                // line gives just the environment's python path.
                if (result.python.isEmpty())
                    lines.append(HostKit::i18ndc(TRANSLATION_DOMAIN, "@label", "python: %1", python));
                else
                    // i18n: %1 is the path of the environment's python interpreter, %2 its version.
                    lines.append(HostKit::i18ndc(TRANSLATION_DOMAIN, "@label", "python: %1 (%2)", python, result.python));
                // The audio line appears only when the job reported a positive sample rate; i18ndp
                // picks the form by channel count, e.g. 16000 Hz and 1 channel give "audio: 16000
                // Hz, 1 channel".
                if (result.sampleRate > 0)
                    // i18n: The audio format the dictation expects: %2 is the sample rate, %1 the number of channels.
                    lines.append(HostKit::i18ndp(TRANSLATION_DOMAIN, "audio: %2 Hz, %1 channel", "audio: %2 Hz, %1 channels",
                                                 result.channels, result.sampleRate));
                addReport(feature, Success, lines);
            });
    connect(job, &WhisperSpeechToTextCheckJob::needToInstallPackages, this, [this, feature](const QStringList &missing) {
        addReport(feature, NotInstalled, {whisperErrorString(missing, false), installHint(feature)});
    });
    // A broken environment counts as a failed job rather than a missing one, and the hint adds
    // --recreate, e.g. "To fix it, run: earlobe-larynx-setup install whisper --recreate".
    connect(job, &WhisperSpeechToTextCheckJob::needToReinstall, this, [this, feature] {
        addReport(feature, JobFailed, {whisperErrorString({}, true), installHint(feature, u" --recreate"_s)});
    });
    job->start();
}

void CheckCommand::checkKokoro()
{
    const Feature feature(Feature::Kind::Kokoro);
    if (feature.helperScriptPath().isEmpty()) {
        addReport(feature, NotInstalled, {kokoroErrorString({}, true), missingHelperText(feature)});
        return;
    }

    auto job = new TextToSpeechKokoroCheckJob(this);
    connect(job, &TextToSpeechKokoroCheckJob::packagesInstalled, this, [this, feature] {
        addReport(feature, Success, {HostKit::i18ndc(TRANSLATION_DOMAIN, "@label", "python: %1", feature.venvPython())});
    });
    connect(job, &TextToSpeechKokoroCheckJob::needToInstallPackages, this, [this, feature](const QStringList &missing) {
        QStringList lines{kokoroErrorString(missing, false)};
        // espeak-ng is a system program: pip cannot bring it, the package manager can.
        QStringList modules = missing;
        // removeAll returns how many entries it removed. When espeak-ng was the only missing item,
        // the report is the error line plus the package manager hint, with no pip install hint.
        if (modules.removeAll(u"espeak-ng"_s) > 0)
            lines.append(HostKit::i18nd(
                TRANSLATION_DOMAIN,
                "espeak-ng is a system program: install it with the package manager, for example: sudo apt install espeak-ng"));
        if (!modules.isEmpty())
            lines.append(installHint(feature));
        addReport(feature, NotInstalled, lines);
    });
    connect(job, &TextToSpeechKokoroCheckJob::needToReinstall, this, [this, feature] {
        addReport(feature, JobFailed, {kokoroErrorString({}, true), installHint(feature, u" --recreate"_s)});
    });
    job->start();
}

void CheckCommand::addReport(const Feature &feature, int exitCode, const QStringList &lines)
{
    // insert replaces an earlier report of the same kind, so a second answer for a feature
    // overwrites instead of adding to the count.
    mReports.insert(feature.kind(), {exitCode, lines});
    printWhenComplete();
}

void CheckCommand::printWhenComplete()
{
    // Until every requested feature has a report, nothing is printed and the command does not
    // finish.
    if (mReports.size() < mFeatures.size())
        return;

    int exitCode = Success;
    for (const Feature &feature : std::as_const(mFeatures)) {
        const Report report = mReports.value(feature.kind());
        Console::out(u"%1: %2"_s.arg(feature.name(), statusText(report.exitCode)));
        for (const QString &line : report.lines)
            Console::out(u"    "_s + line);
        // Starting from Success, the command ends with the largest exit code among all reports.
        exitCode = qMax(exitCode, report.exitCode);
    }
    finish(exitCode);
}

// options is appended right after the feature name, so callers pass it with a leading space, as "
// --recreate".
QString CheckCommand::installHint(const Feature &feature, const QString &options)
{
    // i18n: %1 install %2%3 is a command line: this program, the feature and its options.
    return HostKit::i18nd(TRANSLATION_DOMAIN, "To fix it, run: %1 install %2%3", programName(), feature.name(), options);
}
