/*
 * Holds the spoken-command and word tables for English and German, and picks which of them apply
 * to a language code. Each table is built once, on first use, as a function-local static. Its
 * phrases are split into case-folded words so that matching can compare one word at a time.
 * primaryLanguage() reduces a code such as "de-DE" to "de" and maps "auto" to empty. tablesFor()
 * turns that code into English, German, both (for empty) or none, and abbreviationTablesFor()
 * falls back to both whenever tablesFor() gives none.
 */
#include "whisperspeechtotextcommands.h"

using namespace Qt::Literals::StringLiterals;

namespace WhisperSpeechToTextCommands
{
namespace
{
QStringList words(const QString &phrase)
{
    // Splits on single spaces without skipping empty parts, so two spaces in a row would give an
    // empty word; every phrase here uses single spaces.
    return phrase.toCaseFolded().split(u' ');
}

Command mark(const QString &phrase, const QString &text)
{
    return {words(phrase), Action::Mark, text};
}

Command action(const QString &phrase, Action action, const QString &text = {})
{
    return {words(phrase), action, text};
}

const LanguageTable &english()
{
    // The static is built once, and the reference returned stays valid for the whole program,
    // which lets tablesFor() hand out plain pointers to it. The initialiser lists the commands,
    // then nounMarkers, nounFollowers, continuingAbbreviations and otherAbbreviations, in the
    // order of LanguageTable's fields.
    static const LanguageTable table{
        {
            action(u"new line"_s, Action::LineBreak, u"\n"_s),
            action(u"newline"_s, Action::LineBreak, u"\n"_s),
            action(u"new paragraph"_s, Action::ParagraphBreak, u"\n\n"_s),
            mark(u"period"_s, u"."_s),
            mark(u"full stop"_s, u"."_s),
            mark(u"comma"_s, u","_s),
            mark(u"question mark"_s, u"?"_s),
            mark(u"exclamation mark"_s, u"!"_s),
            mark(u"exclamation point"_s, u"!"_s),
            mark(u"colon"_s, u":"_s),
            mark(u"semicolon"_s, u";"_s),
            action(u"open quote"_s, Action::OpenQuote, u"\u201C"_s),
            action(u"close quote"_s, Action::CloseQuote, u"\u201D"_s),
            action(u"end quote"_s, Action::CloseQuote, u"\u201D"_s),
            action(u"unquote"_s, Action::CloseQuote, u"\u201D"_s),
            action(u"scratch that"_s, Action::ScratchPrevious),
        },
        words(u"the a an this that these those each every any no one another per my your his her its our their "
              "first last same whole zero two three four five six seven eight nine ten"_s),
        words(u"of one two three four five six seven eight nine ten"_s),
        words(u"e.g. i.e. cf. vs. approx. incl. esp."_s),
        words(u"etc. dr. mr. mrs. ms. prof. st. jr. sr. inc. ltd. co. corp. mt."_s),
    };
    return table;
}

const LanguageTable &german()
{
    static const LanguageTable table{
        {
            action(u"neue Zeile"_s, Action::LineBreak, u"\n"_s),
            action(u"Zeilenumbruch"_s, Action::LineBreak, u"\n"_s),
            action(u"neuer Absatz"_s, Action::ParagraphBreak, u"\n\n"_s),
            mark(u"Punkt"_s, u"."_s),
            mark(u"Komma"_s, u","_s),
            mark(u"Fragezeichen"_s, u"?"_s),
            mark(u"Ausrufezeichen"_s, u"!"_s),
            mark(u"Ausrufzeichen"_s, u"!"_s),
            mark(u"Doppelpunkt"_s, u":"_s),
            mark(u"Semikolon"_s, u";"_s),
            mark(u"Strichpunkt"_s, u";"_s),
            action(u"Anführungszeichen auf"_s, Action::OpenQuote, u"\u201E"_s),
            action(u"Anführungszeichen unten"_s, Action::OpenQuote, u"\u201E"_s),
            action(u"Anführungszeichen zu"_s, Action::CloseQuote, u"\u201C"_s),
            action(u"Anführungszeichen oben"_s, Action::CloseQuote, u"\u201C"_s),
            action(u"streich das"_s, Action::ScratchPrevious),
            action(u"streiche das"_s, Action::ScratchPrevious),
        },
        words(u"der die das den dem des ein eine einen einem einer eines kein keine keinen keinem keiner "
              "dieser diese diesen diesem dieses jeder jede jeden jedem jedes mein meinen meinem sein seinen seinem "
              "ihr ihren ihrem unser unseren am im zum zur beim vom null eins zwei drei vier fünf sechs sieben acht neun zehn"_s),
        words(u"für eins zwei drei vier fünf sechs sieben acht neun zehn elf zwölf null"_s),
        words(u"z.b. d.h. bzw. vgl. ca. ggf. evtl. inkl. u.a. s.o. s.u. zzgl. bspw. sog."_s),
        words(u"usw. etc. dr. prof. hr. fr. nr. st. str. co. kg."_s),
    };
    return table;
}
}

QString primaryLanguage(QStringView language)
{
    // cut starts at the full size, so a code without '-' or '_' is kept whole: "en" stays "en",
    // and "de_AT" stops at index 2 and gives "de".
    qsizetype cut = language.size();
    for (qsizetype i = 0; i < language.size(); ++i) {
        if (language.at(i) == u'-' || language.at(i) == u'_') {
            cut = i;
            break;
        }
    }
    const QString code = language.left(cut).trimmed().toString().toLower();
    // Lower-casing happens first, so "AUTO" or "Auto" also means no language. An empty or blank
    // input likewise comes out empty.
    return code == u"auto" ? QString() : code;
}

QList<const LanguageTable *> tablesFor(QStringView language)
{
    const QString code = primaryLanguage(language);
    // No code at all ("auto", or nothing given) gets both tables, English first.
    if (code.isEmpty())
        return {&english(), &german()};
    if (code == u"en")
        return {&english()};
    if (code == u"de")
        return {&german()};
    // Any other language, such as "fr", gets no tables, so no spoken commands are recognised in
    // it.
    return {};
}

QList<const LanguageTable *> abbreviationTablesFor(QStringView language)
{
    const QList<const LanguageTable *> tables = tablesFor(language);
    // Abbreviations still apply in other languages: "fr" gets no command tables but does get both
    // abbreviation lists.
    return tables.isEmpty() ? QList<const LanguageTable *>{&english(), &german()} : tables;
}
}
