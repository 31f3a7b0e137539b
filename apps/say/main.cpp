// larynx-say: reads text aloud with the local kokoro voices, or saves the speech as WAV;
// either way it can write WebVTT subtitles timed to the speech.
#include "readaloud.h"

#include <outputtarget.h>

#include <texttospeechkokoroutils.h>
#include <translation.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;
using namespace TextEditTextToSpeech;

namespace
{
constexpr double DefaultTimeoutSeconds = 120;

// Uses the application name set in main to "larynx-say", so every message begins with it.
void printError(const QString &message)
{
    std::fprintf(stderr, "%s: %s\n", qUtf8Printable(QCoreApplication::applicationName()), qUtf8Printable(message));
}

int usageError(const QString &message)
{
    printError(message);
    std::fprintf(
        stderr, "%s\n",
        qUtf8Printable(HostKit::i18nd(TRANSLATION_DOMAIN, "Try '%1 --help' for more information.", QCoreApplication::applicationName())));
    // Exit code 1, so that main can return usageError(...) directly.
    return ReadAloud::BadUsage;
}

QString description()
{
    return HostKit::i18nd(TRANSLATION_DOMAIN,
                          // i18n: Keep the lines within 80 columns and the exit codes lined up under each other.
                          "Reads text aloud on the default audio output with the local kokoro voices, or writes\n"
                          "the speech to a WAV file. The text is the arguments joined by blanks, or else\n"
                          "standard input. With --subtitles it also writes WebVTT subtitles: one cue per\n"
                          "sentence and, where the voice times its words, a timestamp before each word.\n"
                          "\n"
                          "Exit codes:\n"
                          "  0  the text was spoken or written\n"
                          "  1  bad usage, no text, or an output file that cannot be written\n"
                          "  2  read-aloud is not installed (no environment, no helper, missing python packages)\n"
                          "  3  the helper, the audio or a write failed (crash, error reply, no audio device,\n"
                          "     timeout, a full disk, a reader that went away)");
}

// The same rule as earlier: seconds above 0 and up to one day, rounded to milliseconds ("0.5"
// gives 500).
std::optional<int> parseTimeout(const QString &text)
{
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > 24 * 3600)
        return std::nullopt;
    return int(std::lround(seconds * 1000));
}

// Standard output is where the result goes: losing any of it is a failure.
int flushStandardOutput()
{
    QString error;
    if (OutputTarget::flushStandardOutput(&error))
        return ReadAloud::Success;
    printError(error);
    return ReadAloud::HelperFailed;
}

// A number from the command line within [minimum, maximum].
std::optional<double> parseNumber(const QString &text, double minimum, double maximum)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !(value >= minimum && value <= maximum))
        return std::nullopt;
    return value;
}

// Qt gives the language and country names in English; they fill the translated "%1 (%2)" pattern.
QString languageLabel(const QLocale &locale)
{
    // i18n: A language and the country where it is spoken, such as English (United States).
    return HostKit::i18ndc(TRANSLATION_DOMAIN, "@item:intable <language> (<country>)", "%1 (%2)",
                           QLocale::languageToString(locale.language()), QLocale::territoryToString(locale.territory()));
}

QString genderLabel(TextToSpeechKokoroUtils::Gender gender)
{
    // Unknown leaves the switch and, like any value outside the enum, gets "unknown" after it.
    switch (gender) {
    case TextToSpeechKokoroUtils::Male:
        return HostKit::i18ndc(TRANSLATION_DOMAIN, "@item:intable gender of a voice", "male");
    case TextToSpeechKokoroUtils::Female:
        return HostKit::i18ndc(TRANSLATION_DOMAIN, "@item:intable gender of a voice", "female");
    case TextToSpeechKokoroUtils::Unknown:
        break;
    }
    return HostKit::i18ndc(TRANSLATION_DOMAIN, "@item:intable gender of a voice", "unknown");
}

// One line per voice, the languages apart by a blank line.
void listVoices()
{
    // Two passes: the first measures the widest identifier, name and language column, and the
    // second prints them padded to those widths.
    const QList<TextToSpeechKokoroUtils::KokoroVoice> voices = TextToSpeechKokoroUtils::kokoroVoices(TextToSpeechKokoroUtils::All);
    qsizetype identifierWidth = 0;
    qsizetype nameWidth = 0;
    qsizetype languageWidth = 0;
    for (const auto &voice : voices) {
        identifierWidth = std::max(identifierWidth, voice.identifier.size());
        nameWidth = std::max(nameWidth, voice.name.size());
        // The width counts the locale name, one blank and the label, the same parts joined at 894:
        // "en_US" (5) + 1 + "English (United States)" (23) gives 29.
        languageWidth = std::max(languageWidth, languageLabel(voice.locale).size() + voice.locale.name().size() + 1);
    }
    for (qsizetype i = 0; i < voices.size(); ++i) {
        const TextToSpeechKokoroUtils::KokoroVoice &voice = voices.at(i);
        // A blank line goes wherever a voice's locale differs from the one before it, so the
        // groups follow the order kokoroVoices returns.
        if (i > 0 && voice.locale != voices.at(i - 1).locale)
            std::printf("\n");
        const QString language = voice.locale.name() + u' ' + languageLabel(voice.locale);
        // Gender is the last column and is left unpadded.
        std::printf("%s  %s  %s  %s\n", qUtf8Printable(voice.identifier.leftJustified(identifierWidth)),
                    qUtf8Printable(voice.name.leftJustified(nameWidth)), qUtf8Printable(language.leftJustified(languageWidth)),
                    qUtf8Printable(genderLabel(voice.gender)));
    }
}

bool isKnownVoice(const QString &identifier)
{
    // An exact, case-sensitive match against the identifiers of all voices.
    const QList<TextToSpeechKokoroUtils::KokoroVoice> voices = TextToSpeechKokoroUtils::kokoroVoices(TextToSpeechKokoroUtils::All);
    return std::any_of(voices.cbegin(), voices.cend(), [&identifier](const auto &voice) {
        return voice.identifier == identifier;
    });
}

// Why nothing can be written where option says, found before any work is done; empty if it can.
QString outputProblem(const QString &option, const QString &path)
{
    // An empty path comes from, for example, --output= or --output "".
    if (path.isEmpty())
        // i18n: --%1 is an option of this program, such as --output.
        return HostKit::i18nd(TRANSLATION_DOMAIN, "--%1 takes a file name, or - for standard output.", option);
    // Otherwise OutputTarget judges the path; an empty problem text means it can be written.
    return OutputTarget(path).problem();
}

// An empty name is a slip in the command line; anything else names a place that cannot be written.
int refuseOutput(const QString &path, const QString &problem)
{
    // Both cases give exit code 1; only the empty name gets the help hint.
    if (path.isEmpty())
        return usageError(problem);
    printError(problem);
    return ReadAloud::BadUsage;
}

bool isSameTarget(const QString &path, const QString &otherPath)
{
    const OutputTarget target(path);
    const OutputTarget other(otherPath);
    // "-" on one side only means two different targets; on both sides, the same one.
    if (target.isStandardOutput() || other.isStandardOutput())
        return target.isStandardOutput() && other.isStandardOutput();
    // Compares absolute paths, so "a.vtt" and "./a.vtt" in the same directory count as the same
    // file.
    return QFileInfo(path).absoluteFilePath() == QFileInfo(otherPath).absoluteFilePath();
}

QString readStandardInput()
{
    // The prompt goes to standard error and only when a person is typing, so piped text gets no
    // extra output.
    if (isatty(STDIN_FILENO) == 1)
        std::fprintf(stderr, "%s\n", qUtf8Printable(HostKit::i18nd(TRANSLATION_DOMAIN, "Type the text to read, and end it with Ctrl-D.")));
    QFile input;
    // A stdin that cannot be opened gives empty text, which main refuses as "Nothing to read".
    if (!input.open(stdin, QIODevice::ReadOnly))
        return {};
    // Reads until end of file and decodes it as UTF-8.
    return QString::fromUtf8(input.readAll());
}
} // namespace

int main(int argc, char **argv)
{
    // Comes first in main, before the application object exists.
    OutputTarget::prepareProcess();
    QCoreApplication app(argc, argv);
    // Set before any message is printed, since printError and usageError name the tool by it.
    QCoreApplication::setApplicationName(u"larynx-say"_s);
    QCoreApplication::setApplicationVersion(QStringLiteral(TOOL_VERSION));
    // Every failure is told on standard error in the tool's own words; the libraries' own
    // diagnostics stay available through QT_LOGGING_RULES, which wins over this.
    QLoggingCategory::setFilterRules(u"org.earlobelarynx.*.warning=false"_s);

    QCommandLineParser parser;
    parser.setApplicationDescription(description());
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    parser.addPositionalArgument(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:shell", "text"),
                                 HostKit::i18nd(TRANSLATION_DOMAIN, "The text to read (default: standard input)."),
                                 HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:shell", "[text...]"));
    const QCommandLineOption outputOption(
        {u"o"_s, u"output"_s},
        HostKit::i18nd(TRANSLATION_DOMAIN,
                       "Write the speech to this WAV file instead of playing it; - is standard output. An "
                       "existing FIFO or character device is written into, a file replaced once complete."),
        HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:shell", "file.wav"));
    const QCommandLineOption subtitlesOption(
        u"subtitles"_s,
        HostKit::i18nd(TRANSLATION_DOMAIN,
                       "Also write the sentences and words, timed as they are spoken, to this WebVTT file "
                       "(with --output, or while playing); - is standard output."),
        HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:shell", "file.vtt"));
    const QCommandLineOption voiceOption(u"voice"_s, HostKit::i18nd(TRANSLATION_DOMAIN, "The voice, e.g. af_heart (see --list-voices)."),
                                         u"id"_s);
    const QCommandLineOption rateOption(u"rate"_s,
                                        HostKit::i18nd(TRANSLATION_DOMAIN, "Speaking rate from -1 (slow) to 1 (fast); 0 is normal."),
                                        HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:shell", "rate"));
    const QCommandLineOption volumeOption(
        u"volume"_s, HostKit::i18nd(TRANSLATION_DOMAIN, "Playback volume from 0 to 1 (default 1); a saved file is not changed."),
        HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:shell", "volume"));
    const QCommandLineOption timeoutOption(
        u"timeout"_s,
        HostKit::i18nd(TRANSLATION_DOMAIN, "Give up when the helper has not been heard from for this many seconds (default %1).",
                       DefaultTimeoutSeconds),
        HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:shell", "seconds"), QString::number(DefaultTimeoutSeconds));
    const QCommandLineOption listVoicesOption(u"list-voices"_s,
                                              HostKit::i18nd(TRANSLATION_DOMAIN, "List the voices, grouped by language, and exit."));
    parser.addOptions({outputOption, subtitlesOption, voiceOption, rateOption, volumeOption, timeoutOption, listVoicesOption});
    // parse() instead of process(), so option errors get this tool's message and exit code 1.
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    // Each informational exit ends through flushStandardOutput, so a broken standard output still
    // fails the run.
    if (parser.isSet(helpOption)) {
        std::printf("%s", qUtf8Printable(parser.helpText()));
        return flushStandardOutput();
    }
    if (parser.isSet(versionOption)) {
        std::printf("%s %s\n", qUtf8Printable(QCoreApplication::applicationName()), TOOL_VERSION);
        return flushStandardOutput();
    }
    if (parser.isSet(listVoicesOption)) {
        listVoices();
        return flushStandardOutput();
    }

    ReadAloud::Settings settings;
    // A voice is checked only when given; otherwise settings.voice keeps what ReadAloud::Settings
    // sets.
    if (parser.isSet(voiceOption)) {
        settings.voice = parser.value(voiceOption);
        if (!isKnownVoice(settings.voice))
            return usageError(
                HostKit::i18nd(TRANSLATION_DOMAIN, "Unknown voice \"%1\". See --list-voices for the voices there are.", settings.voice));
    }
    if (parser.isSet(rateOption)) {
        // The rate must lie within -1 to 1; both ends are allowed.
        const std::optional<double> rate = parseNumber(parser.value(rateOption), -1.0, 1.0);
        if (!rate)
            return usageError(
                HostKit::i18nd(TRANSLATION_DOMAIN, "--rate takes a number from -1 to 1, not \"%1\".", parser.value(rateOption)));
        settings.rate = *rate;
    }
    if (parser.isSet(volumeOption)) {
        // The volume must lie within 0 to 1; as its help says, it leaves a saved file unchanged.
        const std::optional<double> volume = parseNumber(parser.value(volumeOption), 0.0, 1.0);
        if (!volume)
            return usageError(
                HostKit::i18nd(TRANSLATION_DOMAIN, "--volume takes a number from 0 to 1, not \"%1\".", parser.value(volumeOption)));
        settings.volume = *volume;
    }
    // The option always has a value, its default being "120", so only typed values fail here.
    const std::optional<int> timeoutMs = parseTimeout(parser.value(timeoutOption));
    if (!timeoutMs)
        return usageError(
            HostKit::i18nd(TRANSLATION_DOMAIN, "--timeout takes a number of seconds above 0, not \"%1\".", parser.value(timeoutOption)));
    settings.timeoutMs = *timeoutMs;
    // The outputs are checked before the text is read, so a target that cannot be written is
    // refused before the tool waits on standard input.
    if (parser.isSet(outputOption)) {
        settings.outputPath = parser.value(outputOption);
        const QString problem = outputProblem(u"output"_s, settings.outputPath);
        if (!problem.isEmpty())
            return refuseOutput(settings.outputPath, problem);
    }
    if (parser.isSet(subtitlesOption)) {
        settings.subtitlesPath = parser.value(subtitlesOption);
        const QString problem = outputProblem(u"subtitles"_s, settings.subtitlesPath);
        if (!problem.isEmpty())
            return refuseOutput(settings.subtitlesPath, problem);
        // Compared only when both outputs are given; "--output - --subtitles -" is refused, as are
        // two spellings of one file.
        if (!settings.outputPath.isEmpty() && isSameTarget(settings.subtitlesPath, settings.outputPath))
            return usageError(HostKit::i18nd(TRANSLATION_DOMAIN, "--subtitles and --output name the same file, %1.",
                                             OutputTarget(settings.outputPath).name()));
    }

    const QStringList words = parser.positionalArguments();
    // Arguments are joined with single blanks: "Hello" and "world" become "Hello world"; with no
    // arguments the text comes from standard input.
    const QString text = words.isEmpty() ? readStandardInput() : words.join(u' ');
    // Text made only of whitespace counts as empty and is refused with exit code 1.
    if (text.trimmed().isEmpty())
        return usageError(HostKit::i18nd(TRANSLATION_DOMAIN, "Nothing to read: the text is empty."));

    ReadAloud readAloud(text, settings);
    // Queued: reading may fail inside start(), before the event loop runs.
    QObject::connect(&readAloud, &ReadAloud::finished, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    readAloud.start();
    // Returns the code that finished handed to QCoreApplication::exit.
    return app.exec();
}
