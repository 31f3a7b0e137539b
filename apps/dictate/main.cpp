// earlobe-dictate: turns a recorded WAV file into text with the local whisper dictation.
#include "dictation.h"
#include "standardstreams.h"

#include <sharedsettings.h>
#include <translation.h>
#include <wavstreamreader.h>
#include <whisperspeechtotextutils.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <cmath>
#include <cstdio>
#include <optional>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace
{
// The same 120 seconds as the default of Dictation::Settings::timeoutMs; it also becomes the
// option's default value "120", so parseTimeout always has a text to read and turns this one into
// 120000 ms.
constexpr double DefaultTimeoutSeconds = 120;
// The path that stands for standard input, given as "-" or taken when no file is given at all (see
// files.value below).
const QString StandardInput = u"-"_s;

// The application name names the settings file the hosts share, not this program.
QString programName()
{
    // The file name of the running executable without its directory, so every message starts with
    // "name: ".
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

void printError(const QString &message)
{
    // No flush follows; with the standard C setup stderr is not fully buffered, so the line goes
    // out at once.
    std::fprintf(stderr, "%s: %s\n", qUtf8Printable(programName()), qUtf8Printable(message));
}

// How messages name standard input where they would name the file.
QString standardInputName()
{
    return HostKit::i18ndc(TRANSLATION_DOMAIN, "@item the place audio comes from", "standard input");
}

// Prints the message and the help hint, and returns BadUsage (1) so that main can end with return
// usageError(...) directly.
int usageError(const QString &message)
{
    printError(message);
    std::fprintf(stderr, "%s\n",
                 qUtf8Printable(HostKit::i18nd(TRANSLATION_DOMAIN, "Try '%1 --help' for more information.", programName())));
    return Dictation::BadUsage;
}

// The exit codes listed here are those of Dictation::ExitCode, where HelperFailed and OutputFailed
// share 3.
QString description()
{
    return HostKit::i18nd(TRANSLATION_DOMAIN,
                          // i18n: Keep the lines within 80 columns and the exit codes lined up under each other.
                          "Dictates a recorded 16-bit PCM WAV file with the local whisper model: partial text on\n"
                          "standard error while the audio goes in, the final text on standard output.\n"
                          "\n"
                          "Exit codes:\n"
                          "  0  the text was recognised (it may be empty)\n"
                          "  1  bad usage, or the audio cannot be read\n"
                          "  2  dictation is not installed (no environment, no helper, missing python packages)\n"
                          "  3  the helper failed (crash, error reply, timeout), or the text could not be written\n"
                          "     to standard output");
}

// Accepts seconds above 0 and up to 86400 (one day), rejects text that is not a number as well as
// NaN and infinity, and gives milliseconds rounded to the nearest: "2.5" gives 2500. The upper
// bound keeps the result, at most 86,400,000, well inside an int.
std::optional<int> parseTimeout(const QString &text)
{
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > 24 * 3600)
        return std::nullopt;
    return int(std::lround(seconds * 1000));
}

// Opens the WAV file, or standard input for "-", and reads its header. Prints why not when
// it cannot.
bool openAudio(const QString &path, QFile &file, WavStreamReader &reader)
{
    const bool fromInput = path == StandardInput;
    const QString name = fromInput ? standardInputName() : path;
    if (fromInput) {
        // StandardStreams::hold() at the start of main recorded whether descriptor 0 was closed at
        // launch; such an input is refused here instead of being read.
        if (StandardStreams::inputClosed()) {
            usageError(HostKit::i18nd(TRANSLATION_DOMAIN, "No WAV file to read: standard input is closed."));
            return false;
        }
        // A terminal cannot supply WAV bytes, so the tool refuses instead of waiting for typing.
        if (isatty(STDIN_FILENO) == 1) {
            usageError(HostKit::i18nd(TRANSLATION_DOMAIN, "No WAV file given, and standard input is a terminal."));
            return false;
        }
        // Opens the existing descriptor 0; Unbuffered, as for a named file, keeps QFile's own
        // buffer out, so reads go straight to the descriptor.
        file.open(STDIN_FILENO, QIODevice::ReadOnly | QIODevice::Unbuffered);
    } else {
        file.setFileName(path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            printError(HostKit::i18nd(TRANSLATION_DOMAIN, "Cannot open %1: %2", path, file.errorString()));
            return false;
        }
    }
    // The header must be read before a Dictation is made, as dictation.h requires; the reader
    // holds a pointer to the QFile, so it reads through whichever open happened above.
    if (!reader.readHeader()) {
        printError(u"%1: %2"_s.arg(name, reader.errorString()));
        return false;
    }
    // Being at the end right after the header means there are no samples; a read error is told
    // apart from a plain empty data part.
    if (reader.atEnd()) {
        printError(reader.hasError() ? u"%1: %2"_s.arg(name, reader.errorString())
                                     : HostKit::i18nd(TRANSLATION_DOMAIN, "%1 holds no audio.", name));
        return false;
    }
    return true;
}

// Help and version go to standard output, checked like the text.
int printInformation(const QString &text)
{
    // Help and version go through StandardStreams::write, so a closed or vanished standard output
    // gives OutputFailed (3) instead of a silent exit 0.
    QString error;
    if (StandardStreams::write(text.toUtf8(), &error))
        return Dictation::Success;
    printError(HostKit::i18nd(TRANSLATION_DOMAIN, "Cannot write to standard output: %1.", error));
    return Dictation::OutputFailed;
}
} // namespace

int main(int argc, char **argv)
{
    // Comes before anything else opens a descriptor: hold() reopens any closed 0, 1 or 2 on
    // /dev/null, and a file opened earlier could otherwise land on one of those numbers.
    StandardStreams::hold();
    QCoreApplication app(argc, argv);
    // Called before the WhisperSpeechToTextUtils::load* calls further down.
    useSharedSettings();
    // Every failure is told on standard error in the tool's own words; the libraries' own
    // diagnostics stay available through QT_LOGGING_RULES, which wins over this.
    QLoggingCategory::setFilterRules(u"org.earlobelarynx.*.warning=false"_s);

    QCommandLineParser parser;
    parser.setApplicationDescription(description());
    // The returned options are kept because parse(), unlike process(), does not act on --help or
    // --version itself; they are checked with isSet below.
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    parser.addPositionalArgument(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:shell", "file"),
                                 HostKit::i18nd(TRANSLATION_DOMAIN, "16-bit PCM WAV file; \"-\" or none reads standard input."),
                                 HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:shell", "[file]"));
    const QCommandLineOption modelOption(
        u"model"_s, HostKit::i18nd(TRANSLATION_DOMAIN, "Whisper model for this run (default: the chosen model)."), u"id"_s);
    const QCommandLineOption languageOption(
        u"language"_s, HostKit::i18nd(TRANSLATION_DOMAIN, "Language of the speech, e.g. \"en\" (default: the stored setting)."),
        HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:shell", "code"));
    const QCommandLineOption noPartialsOption(u"no-partials"_s, HostKit::i18nd(TRANSLATION_DOMAIN, "Do not ask for partial text."));
    const QCommandLineOption realtimeOption(
        u"realtime"_s, HostKit::i18nd(TRANSLATION_DOMAIN, "Send the audio at the pace it was recorded, as a microphone would."));
    const QCommandLineOption timeoutOption(
        u"timeout"_s,
        HostKit::i18nd(TRANSLATION_DOMAIN, "Seconds to wait for the environment check and for the final text (default %1).",
                       DefaultTimeoutSeconds),
        HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:shell", "seconds"), QString::number(DefaultTimeoutSeconds));
    parser.addOptions({modelOption, languageOption, noPartialsOption, realtimeOption, timeoutOption});
    // parse() instead of process(), so that option errors are printed through usageError with the
    // tool's exit code 1 and its own message format.
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(helpOption))
        return printInformation(parser.helpText());
    if (parser.isSet(versionOption))
        return printInformation(u"%1 %2\n"_s.arg(programName(), QStringLiteral(TOOL_VERSION)));

    const QStringList files = parser.positionalArguments();
    // Only zero or one positional argument; zero means standard input.
    if (files.size() > 1)
        return usageError(HostKit::i18nd(TRANSLATION_DOMAIN, "Only one file can be dictated at a time."));
    // The option always has a value thanks to its default, so this fails only on what the user
    // typed, for example "0" or "abc".
    const std::optional<int> timeoutMs = parseTimeout(parser.value(timeoutOption));
    if (!timeoutMs)
        return usageError(
            HostKit::i18nd(TRANSLATION_DOMAIN, "--timeout takes a number of seconds above 0, not \"%1\".", parser.value(timeoutOption)));

    // With no positional argument this gives "-", so openAudio reads standard input.
    const QString path = files.value(0, StandardInput);
    QFile file;
    // The reader is built on a QFile that is not open yet; openAudio opens it. Both live in main's
    // scope and so outlive the dictation that reads them.
    WavStreamReader audio(&file);
    if (!openAudio(path, file, audio))
        return Dictation::BadUsage;

    Dictation::Settings settings;
    // Only the model and language can be overridden on the command line; compute type, device and
    // hotwords always come from the stored settings.
    settings.model = parser.isSet(modelOption) ? parser.value(modelOption) : WhisperSpeechToTextUtils::loadModel();
    settings.language = parser.isSet(languageOption) ? parser.value(languageOption) : WhisperSpeechToTextUtils::loadLanguage();
    settings.computeType = WhisperSpeechToTextUtils::loadComputeType();
    settings.device = WhisperSpeechToTextUtils::loadDevice();
    // Not the stored stop on silence: a file is dictated to its end.
    settings.hotwords = WhisperSpeechToTextUtils::loadHotwordsText();
    // Partial text is asked for unless --no-partials is given.
    settings.partials = !parser.isSet(noPartialsOption);
    settings.realtime = parser.isSet(realtimeOption);
    settings.timeoutMs = *timeoutMs;

    // The name used in messages: the translated "standard input" for "-", otherwise the path as
    // typed.
    Dictation dictation(&audio, path == StandardInput ? standardInputName() : path, settings);
    // Queued: the dictation may end inside start(), before the event loop runs.
    QObject::connect(&dictation, &Dictation::finished, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    dictation.start();
    // Returns the code that finished(exitCode) handed to QCoreApplication::exit.
    return app.exec();
}
