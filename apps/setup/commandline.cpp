/*
 * Parses the setup tool's command line in two passes. parse uses a throwaway parser only to find
 * the command name, then hands that command's entry from the commands() table to parseCommand.
 * parseCommand registers that command's options and positional argument on mParser, parses the
 * full argument list again, and checkArguments enforces the argument count, the allowed values and
 * the option combinations. The result is Run, ShowHelp with mHelpText set, or BadUsage with
 * mErrorText set. isSet and value read mParser, so they only answer for options after parseCommand
 * has registered them.
 */
#include "commandline.h"
#include "command.h"

#include <translation.h>

using namespace Qt::Literals::StringLiterals;

namespace
{
// Added to both parsers, so --verbose is accepted and listed in the help whether or not a command
// is given.
QCommandLineOption verboseOption()
{
    return QCommandLineOption(u"verbose"_s, HostKit::i18nd(TRANSLATION_DOMAIN, "Show the diagnostic messages of the setup libraries."));
}
} // namespace

// Returns ShowHelp, BadUsage or, through parseCommand, whatever the command's own parse and
// argument check decide.
CommandLine::Result CommandLine::parse(const QStringList &arguments)
{
    // A first pass finds the command; the options of the commands are not known to it, so
    // its errors count only when there is no command.
    QCommandLineParser parser;
    parser.setApplicationDescription(
        HostKit::i18nd(TRANSLATION_DOMAIN,
                       "Sets up local dictation (whisper) and read-aloud (kokoro): checks and installs their python "
                       "environments, downloads whisper models and kokoro voices."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    parser.addOption(verboseOption());
    parser.addPositionalArgument(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:shell name of an argument", "command"),
                                 HostKit::i18nd(TRANSLATION_DOMAIN, "What to do: one of the commands below."),
                                 HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:shell", "command [arguments]"));
    // With options the first parser does not know, such as --recreate, parse fails here even on a
    // good command line, so the result is only looked at when no command was found.
    const bool parsed = parser.parse(arguments);
    // value(0) yields an empty string when there is no positional argument, which sends the call
    // into the no-command branch.
    mCommand = parser.positionalArguments().value(0);

    if (mCommand.isEmpty()) {
        // Only --help without a command gets the general help with the command list; "check
        // --help" reaches parseCommand and gets that command's help.
        if (parser.isSet(helpOption)) {
            mHelpText = parser.helpText() + commandsText() + exitCodesText();
            return Result::ShowHelp;
        }
        // A clean parse means the only problem is the missing command; otherwise the parser's own
        // error, such as an unknown option, is the one reported.
        return badUsage(parsed ? HostKit::i18nd(TRANSLATION_DOMAIN, "No command given.") : parser.errorText());
    }

    const QList<CommandInfo> infos = commands();
    // The command must match a name exactly; anything else, a different letter case included, is
    // an unknown command.
    for (const CommandInfo &info : infos) {
        if (info.name == mCommand)
            return parseCommand(info, arguments);
    }
    return badUsage(HostKit::i18nd(TRANSLATION_DOMAIN, "Unknown command: %1", mCommand));
}

QString CommandLine::helpText() const
{
    return mHelpText;
}

QString CommandLine::errorText() const
{
    return mErrorText;
}

QString CommandLine::command() const
{
    return mCommand;
}

QStringList CommandLine::commandArguments() const
{
    return mCommandArguments;
}

// mParser knows only the options parseCommand registered for the chosen command.
bool CommandLine::isSet(const QString &option) const
{
    return mParser.isSet(option);
}

QString CommandLine::value(const QString &option) const
{
    return mParser.value(option);
}

// Built anew on each call. maximumArguments of -1 lifts the upper limit and an empty
// allowedArguments accepts any value, as checkArguments reads them.
QList<CommandLine::CommandInfo> CommandLine::commands()
{
    const QStringList features{u"whisper"_s, u"kokoro"_s};
    const QString featureArgument = HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:shell name of an argument", "feature");

    CommandInfo check;
    check.name = u"check"_s;
    check.description =
        HostKit::i18nd(TRANSLATION_DOMAIN,
                       "Checks whether dictation (whisper) and read-aloud (kokoro) are usable, or only the feature named, and says "
                       "how to fix what is missing.");
    check.argumentName = featureArgument;
    check.syntax = u"[whisper|kokoro]"_s;
    check.argumentDescription = HostKit::i18nd(TRANSLATION_DOMAIN, "The feature to check; both when none is named.");
    // check takes zero or one feature; with none the caller checks both.
    check.maximumArguments = 1;
    check.allowedArguments = features;

    CommandInfo install;
    install.name = u"install"_s;
    install.description =
        HostKit::i18nd(TRANSLATION_DOMAIN,
                       "Creates the feature's python virtual environment when there is none, then installs with pip the python "
                       "modules it lacks, printing pip's output as it comes.");
    install.argumentName = featureArgument;
    install.syntax = u"whisper|kokoro"_s;
    install.argumentDescription = HostKit::i18nd(TRANSLATION_DOMAIN, "The feature to install.");
    // Each option named here needs a case in commandOptions, which skips names it does not know.
    install.options = {u"recreate"_s};
    install.minimumArguments = 1;
    install.maximumArguments = 1;
    install.allowedArguments = features;

    CommandInfo models;
    models.name = u"models"_s;
    models.description = HostKit::i18nd(
        TRANSLATION_DOMAIN, "Lists the whisper models with their sizes, and which are the default, downloaded and chosen for dictation.");

    CommandInfo downloadModel;
    downloadModel.name = u"download-model"_s;
    downloadModel.description =
        HostKit::i18nd(TRANSLATION_DOMAIN,
                       "Downloads a whisper model, by default the one chosen for dictation, so that the first dictation does "
                       "not wait for it.");
    downloadModel.argumentName = u"ID"_s;
    downloadModel.syntax = u"[ID]"_s;
    downloadModel.argumentDescription = HostKit::i18nd(TRANSLATION_DOMAIN, "The model, as the models command lists it.");
    downloadModel.options = {u"select"_s};
    downloadModel.maximumArguments = 1;

    CommandInfo voices;
    voices.name = u"voices"_s;
    voices.description = HostKit::i18nd(TRANSLATION_DOMAIN, "Lists the kokoro voices.");

    CommandInfo downloadVoices;
    downloadVoices.name = u"download-voices"_s;
    downloadVoices.description = HostKit::i18nd(TRANSLATION_DOMAIN, "Downloads kokoro voices, and the kokoro model with them.");
    downloadVoices.argumentName = u"ID"_s;
    downloadVoices.syntax = u"ID...|--all"_s;
    downloadVoices.argumentDescription = HostKit::i18nd(TRANSLATION_DOMAIN, "The voices, as the voices command lists them.");
    downloadVoices.options = {u"all"_s};
    // No upper limit and no allowed list, so any number of voice IDs passes checkArguments; --all
    // is the exclusive alternative.
    downloadVoices.maximumArguments = -1;

    CommandInfo test;
    test.name = u"test"_s;
    test.description =
        HostKit::i18nd(TRANSLATION_DOMAIN,
                       "Proves that the feature works on this machine: loads the whisper model chosen for dictation (or the "
                       "kokoro voice chosen for read-aloud), times real work with it and says in one line whether it is fast "
                       "enough. Nothing is downloaded: a missing model or voice is named.");
    test.argumentName = featureArgument;
    test.syntax = u"whisper|kokoro"_s;
    test.argumentDescription = HostKit::i18nd(TRANSLATION_DOMAIN, "The feature to test.");
    test.options = {u"model"_s, u"voice"_s};
    test.minimumArguments = 1;
    test.maximumArguments = 1;
    test.allowedArguments = features;

    // This order is the order of the commands in the general help.
    return {check, install, models, downloadModel, voices, downloadVoices, test};
}

QString CommandLine::commandsText()
{
    QString text = u'\n' + HostKit::i18ndc(TRANSLATION_DOMAIN, "@title:group in the help", "Commands:") + u'\n';
    const QList<CommandInfo> infos = commands();
    for (const CommandInfo &info : infos)
        text += u"  %1\n      %2\n"_s.arg(QString(info.name + u' ' + info.syntax).trimmed(), info.description);
    const QString hint =
        // i18n: COMMAND stands for one of the commands listed above.
        HostKit::i18nd(TRANSLATION_DOMAIN, "Run \"%1 COMMAND --help\" for the options of a command.", Command::programName());
    return text + u'\n' + hint + u'\n';
}

QString CommandLine::exitCodesText()
{
    const QString codes =
        HostKit::i18nd(TRANSLATION_DOMAIN,
                       // i18n: Keep the numbers and the line layout: they are the exit codes and line up under each other.
                       "Exit codes:\n"
                       "  0  success\n"
                       "  1  bad usage\n"
                       "  2  not installed: a python environment, python module, helper script or system program is missing\n"
                       "  3  a job failed");
    return u'\n' + codes + u'\n';
}

// Only the names matched below become options; model and voice take an ID value, the others are
// flags.
QList<QCommandLineOption> CommandLine::commandOptions(const QStringList &names)
{
    QList<QCommandLineOption> result;
    for (const QString &name : names) {
        if (name == u"recreate"_s)
            result.append(
                {name, HostKit::i18nd(TRANSLATION_DOMAIN, "Delete the virtual environment and create it anew, even when it exists.")});
        else if (name == u"select"_s)
            result.append(
                {name, HostKit::i18nd(TRANSLATION_DOMAIN, "Also make the model the one used for dictation once it is downloaded.")});
        else if (name == u"all"_s)
            result.append({name, HostKit::i18nd(TRANSLATION_DOMAIN, "Download every voice of the catalogue.")});
        else if (name == u"model"_s)
            result.append(
                {name, HostKit::i18nd(TRANSLATION_DOMAIN, "whisper: test this model instead of the one chosen for dictation."), u"ID"_s});
        else if (name == u"voice"_s)
            result.append(
                {name, HostKit::i18nd(TRANSLATION_DOMAIN, "kokoro: test this voice instead of the one chosen for read-aloud."), u"ID"_s});
    }
    return result;
}

// Parses the full argument list again, now with the command's options known, so the first
// positional argument is the command itself.
CommandLine::Result CommandLine::parseCommand(const CommandInfo &info, const QStringList &arguments)
{
    mParser.setApplicationDescription(info.description);
    const QCommandLineOption helpOption = mParser.addHelpOption();
    mParser.addOption(verboseOption());
    mParser.addOptions(commandOptions(info.options));
    // The command goes into the usage line with its arguments, not into the list of
    // arguments, where a long command name would be cut in two.
    if (info.argumentName.isEmpty())
        mParser.addPositionalArgument(info.name, HostKit::i18nd(TRANSLATION_DOMAIN, "The command."), info.name);
    else
        mParser.addPositionalArgument(info.argumentName, info.argumentDescription, info.name + u' ' + info.syntax);
    // Errors now count, since any option unknown here is unknown to this command.
    if (!mParser.parse(arguments))
        return badUsage(mParser.errorText());
    if (mParser.isSet(helpOption)) {
        // A command's help shows its own options and the exit codes, without the command list.
        mHelpText = mParser.helpText() + exitCodesText();
        return Result::ShowHelp;
    }
    // Drops the command name, e.g. "install kokoro" leaves {"kokoro"}.
    mCommandArguments = mParser.positionalArguments().mid(1);
    return checkArguments(info);
}

CommandLine::Result CommandLine::checkArguments(const CommandInfo &info)
{
    const qsizetype count = mCommandArguments.size();
    // Example: "install" alone has count 0 below its minimum of 1 and fails with "install: an
    // argument is missing: whisper|kokoro".
    if (count < info.minimumArguments)
        // i18n: %1 is the command, %2 its arguments as the help shows them.
        return badUsage(HostKit::i18nd(TRANSLATION_DOMAIN, "%1: an argument is missing: %2", info.name, info.syntax));
    if (info.maximumArguments >= 0 && count > info.maximumArguments)
        return badUsage(HostKit::i18nd(TRANSLATION_DOMAIN, "%1: too many arguments: %2", info.name, mCommandArguments.join(u' ')));
    for (const QString &argument : std::as_const(mCommandArguments)) {
        // An empty allowed list accepts any argument, as for the voice IDs of download-voices.
        if (!info.allowedArguments.isEmpty() && !info.allowedArguments.contains(argument))
            return badUsage(HostKit::i18nd(TRANSLATION_DOMAIN, "%1: unknown argument %2, expected %3", info.name, argument, info.syntax));
    }
    // Each feature has its own choice to test.
    if (info.options.contains(u"model"_s) && mParser.isSet(u"model"_s) && mCommandArguments.value(0) != u"whisper"_s)
        return badUsage(HostKit::i18nd(TRANSLATION_DOMAIN, "%1: --model is for whisper", info.name));
    // value(0) gives an empty string without an argument, so --voice with no feature is rejected
    // too.
    if (info.options.contains(u"voice"_s) && mParser.isSet(u"voice"_s) && mCommandArguments.value(0) != u"kokoro"_s)
        return badUsage(HostKit::i18nd(TRANSLATION_DOMAIN, "%1: --voice is for kokoro", info.name));
    // Voices are named or all of them are meant, never both and never neither.
    if (info.options.contains(u"all"_s) && (count > 0) == mParser.isSet(u"all"_s))
        return badUsage(HostKit::i18nd(TRANSLATION_DOMAIN, "%1: name the voices or give --all", info.name));
    return Result::Run;
}

CommandLine::Result CommandLine::badUsage(const QString &error)
{
    // Keeps the message for errorText and returns BadUsage, so every caller can return this call
    // directly.
    mErrorText = error;
    return Result::BadUsage;
}
