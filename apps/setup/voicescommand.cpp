/*
 * Lists every Kokoro voice on the console as a text table. start() builds a four-column table,
 * adds one row per voice (identifier, name, a translated "language (country)" text and a
 * translated gender), prints the table line by line and then ends the command with Success.
 */
#include "voicescommand.h"
#include "console.h"
#include "texttable.h"

#include <texttospeechkokoroutils.h>
#include <translation.h>

using namespace Qt::Literals::StringLiterals;
using namespace TextEditTextToSpeech;

namespace
{
QString languageText(const QLocale &locale)
{
    // i18n: A language and the country where it is spoken, such as English (United States).
    return HostKit::i18ndc(TRANSLATION_DOMAIN, "@item:intable <language> (<country>)", "%1 (%2)",
                           QLocale::languageToString(locale.language()), QLocale::territoryToString(locale.territory()));
}

// Unknown breaks out of the switch, so it reaches the "unknown" text after it, as does any value
// that no case matches.
QString genderText(TextToSpeechKokoroUtils::Gender gender)
{
    switch (gender) {
    case TextToSpeechKokoroUtils::Female:
        return HostKit::i18ndc(TRANSLATION_DOMAIN, "@item:intable gender of a voice", "female");
    case TextToSpeechKokoroUtils::Male:
        return HostKit::i18ndc(TRANSLATION_DOMAIN, "@item:intable gender of a voice", "male");
    case TextToSpeechKokoroUtils::Unknown:
        break;
    }
    return HostKit::i18ndc(TRANSLATION_DOMAIN, "@item:intable gender of a voice", "unknown");
}
} // namespace

VoicesCommand::VoicesCommand(QObject *parent)
    : Command(parent)
{
}

void VoicesCommand::start()
{
    TextTable table({HostKit::i18ndc(TRANSLATION_DOMAIN, "@title:column identifier", "ID"),
                     HostKit::i18ndc(TRANSLATION_DOMAIN, "@title:column", "NAME"),
                     HostKit::i18ndc(TRANSLATION_DOMAIN, "@title:column", "LANGUAGE"),
                     HostKit::i18ndc(TRANSLATION_DOMAIN, "@title:column", "GENDER")});
    // All asks for the full list. The rows appear in the order this list returns them.
    const QList<TextToSpeechKokoroUtils::KokoroVoice> voices = TextToSpeechKokoroUtils::kokoroVoices(TextToSpeechKokoroUtils::All);
    for (const TextToSpeechKokoroUtils::KokoroVoice &voice : voices)
        table.addRow({voice.identifier, voice.name, languageText(voice.locale), genderText(voice.gender)});
    const QStringList lines = table.lines();
    for (const QString &line : lines)
        Console::out(line);
    // Nothing is left running after printing, so start() ends the command in the same call.
    finish(Success);
}
