/*
 * Data-driven tests for WhisperSpeechToTextFormatter::format, which takes Whisper's recognised
 * text, the document text before and after the cursor, a language code and options, and returns an
 * Insertion. The Insertion carries the text to insert, a scratchPrevious flag and a remainder. The
 * format rows pin down blanks at the cursor, capitalisation, spoken punctuation commands and empty
 * input. The other slots cover a vocabulary of names that keep their capital and the "scratch
 * that" command. For "scratch that", the host deletes the previous text and formats the remainder
 * again against the new context.
 */
#include <whisperspeechtotextformatter.h>

#include <QTest>

using namespace Qt::Literals::StringLiterals;

using Formatter = WhisperSpeechToTextFormatter;

// Each slot with a _data partner is run by QtTest once per row that the partner adds.
class tst_WhisperSpeechToTextFormatter : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void format_data();
    void format();
    void namesKeepTheirCapital_data();
    void namesKeepTheirCapital();
    void scratchThat_data();
    void scratchThat();
    void remainderFitsTheContextAfterRemoval();
};

void tst_WhisperSpeechToTextFormatter::format_data()
{
    // The column order here must match the order the row lambda streams values in.
    QTest::addColumn<QString>("recognised");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("commands");
    QTest::addColumn<QString>("expected");

    // The lambda takes expected before commands, so commands can default to true, but it streams
    // commands first to match the columns. Only the "commands off" row passes false.
    auto row = [](const char *name, const QString &recognised, const QString &before, const QString &after, const QString &language,
                  const QString &expected, bool commands = true) {
        QTest::newRow(name) << recognised << before << after << language << commands << expected;
    };

    // Blanks at the cursor.
    row("start of document", u" hello there."_s, {}, {}, u"en"_s, u"Hello there."_s);
    // The text before ends in a letter, so the leading blank is kept. Mid-sentence the capital
    // goes: " World." becomes " world.".
    row("after a word", u" World."_s, u"Hello"_s, {}, u"en"_s, u" world."_s);
    // The blank before makes Whisper's leading blank redundant, and the blank after means none is
    // added at the end.
    row("after a blank: not doubled", u" World"_s, u"Hello "_s, u" again"_s, u"en"_s, u"world"_s);
    // Inside a word, blanks are put on both sides so the inserted word stands apart from "foo" and
    // "bar".
    row("inside a word", u" big"_s, u"foo"_s, u"bar"_s, u"en"_s, u" big "_s);
    // Non-ASCII letters such as "a" and "ß" next to the cursor must count as word characters too.
    row("inside a word with umlauts", u"groß"_s, u"Stra"_s, u"ße"_s, u"de"_s, u" groß "_s);
    // No blank after an opening bracket, and the sentence period is dropped before a closing
    // bracket.
    row("after an opening bracket", u" Note this."_s, u"See ("_s, u")"_s, u"en"_s, u"note this"_s);
    row("after an opening quote", u" Hello."_s, u"He said \""_s, {}, u"en"_s, u"hello."_s);
    // A sentence end inside closing quotes still counts: the blank is added and the capital kept.
    row("after a closing quote", u" Then we left."_s, u"He said \"Stop.\""_s, {}, u"en"_s, u" Then we left."_s);
    // The German closing quote U+201C ends "Halt!", so "dann" gets its capital.
    row("after a German closing quote", u" dann gingen wir."_s, u"Er rief \u201EHalt!\u201C"_s, {}, u"de"_s,
        u" Dann gingen wir."_s);
    // When the text after starts with a period, Whisper's own period is dropped.
    row("before a period", u" Apples."_s, u"I like "_s, u"."_s, u"en"_s, u"apples"_s);
    row("before a comma", u" Apples."_s, u"I like"_s, u", and pears"_s, u"en"_s, u" apples"_s);
    // Before a capital word the period stays and a blank follows. Before a lowercase word (next
    // row) both the period and the capital context differ, so the period is dropped.
    row("before a capital word", u"Hello."_s, {}, u"World"_s, u"en"_s, u"Hello. "_s);
    row("before a lowercase word", u"Hello."_s, {}, u"world"_s, u"en"_s, u"Hello "_s);
    row("before an opening bracket", u"Hello."_s, {}, u"(aside)"_s, u"en"_s, u"Hello. "_s);
    // Right after a hyphen there is no blank, so the word joins "well-".
    row("after a hyphen", u" Known."_s, u"well-"_s, {}, u"en"_s, u"known."_s);
    // A line break or a paragraph separator counts as a sentence start with no blank needed.
    row("after a line break", u" and then."_s, u"First line\n"_s, {}, u"en"_s, u"And then."_s);
    row("after a paragraph separator", u" and then."_s, u"First line\u2029"_s, {}, u"en"_s, u"And then."_s);
    // An emoji is treated like a word mid-sentence: the blank is added and the capital is lowered.
    row("after an emoji", u" See you."_s, u"Great \U0001F600"_s, {}, u"en"_s, u" see you."_s);
    row("before an emoji", u" Hello."_s, {}, u"\U0001F600"_s, u"en"_s, u"Hello. "_s);

    // Capitals.
    row("after a question mark", u" and you?"_s, u"How are you? "_s, {}, u"en"_s, u"And you?"_s);
    // The sentence end "!" sits inside the brackets, yet it still counts through the ")".
    row("after an exclamation mark and bracket", u" more text."_s, u"(Done!) "_s, {}, u"en"_s, u"More text."_s);
    // A closing bracket without a sentence end inside it leaves the sentence open.
    row("after a closing bracket mid-sentence", u" More text."_s, u"(see above)"_s, {}, u"en"_s, u" more text."_s);
    // Abbreviations like "e.g.", "i.e." and "z. B." end in a period but do not end the sentence.
    row("after e.g.", u" Apples and pears."_s, u"Fruit, e.g."_s, {}, u"en"_s, u" apples and pears."_s);
    row("after i.e. in brackets", u" Apples."_s, u"Fruit (i.e. "_s, {}, u"en"_s, u"apples."_s);
    row("after i. e.", u" Apples."_s, u"Fruit, i. e. "_s, {}, u"en"_s, u"apples."_s);
    row("after z. B.", u" viele \u00C4pfel."_s, u"Obst, z. B. "_s, {}, u"de"_s, u"viele \u00C4pfel."_s);
    // After "usw.", "etc.", "Dr.", an initial or a German ordinal, the case stays as Whisper gave
    // it, whichever it is.
    row("after usw.: left alone", u" dann gingen wir."_s, u"\u00C4pfel usw. "_s, {}, u"de"_s, u"dann gingen wir."_s);
    row("after etc.: left alone", u" Then we left."_s, u"apples, pears etc. "_s, {}, u"en"_s, u"Then we left."_s);
    row("after Dr.: the name kept", u" Smith said so."_s, u"Ask Dr. "_s, {}, u"en"_s, u"Smith said so."_s);
    row("after an initial", u" van Rossum."_s, u"by G. "_s, {}, u"en"_s, u"van Rossum."_s);
    row("after a German ordinal", u" und dann."_s, u"am 3. "_s, {}, u"de"_s, u"und dann."_s);
    // In English a number followed by a period does end the sentence, unlike the German ordinal
    // above.
    row("after an English year", u" then we left."_s, u"It was 2020. "_s, {}, u"en"_s, u"Then we left."_s);
    row("after an ellipsis", u" Then."_s, u"Well... "_s, {}, u"en"_s, u"Then."_s);
    // After a colon, Whisper's capital is neither forced nor removed, whereas after a comma it is
    // lowered.
    row("after a colon: capital free", u" The list."_s, u"Note: "_s, {}, u"en"_s, u"The list."_s);
    row("after a comma: lowercased", u" The list."_s, u"Note, "_s, {}, u"en"_s, u"the list."_s);
    row("English mid-sentence noun", u" House is big."_s, u"The "_s, {}, u"en"_s, u"house is big."_s);
    // In German a capital mid-sentence may be a noun, so it is kept. A region suffix such as
    // "de-DE" selects German as well.
    row("German noun capital kept", u" Haus ist gro\u00DF."_s, u"Das "_s, {}, u"de"_s, u"Haus ist gro\u00DF."_s);
    row("German language variant", u" Haus."_s, u"Das "_s, {}, u"de-DE"_s, u"Haus."_s);
    // With no language given, no case rule applies and Whisper's capital stays.
    row("unknown language: case kept", u" House is big."_s, u"The "_s, {}, QString(), u"House is big."_s);
    row("French mid-sentence", u" Bonjour."_s, u"Il a dit "_s, {}, u"fr"_s, u"bonjour."_s);
    // "I" and its contractions, with either apostrophe, keep their capital in English.
    row("I kept", u" I think so."_s, u"Yes, "_s, {}, u"en"_s, u"I think so."_s);
    row("I'm kept", u" I'm here."_s, u"Yes, "_s, {}, u"en"_s, u"I'm here."_s);
    row("I\u2019ll kept", u" I\u2019ll go."_s, u"Yes, "_s, {}, u"en"_s, u"I\u2019ll go."_s);
    // Words in all capitals or with an inner capital are left as they are.
    row("word in capitals kept", u" NASA launched."_s, u"Then "_s, {}, u"en"_s, u"NASA launched."_s);
    row("inner capital kept", u" McDonald won."_s, u"Then "_s, {}, u"en"_s, u"McDonald won."_s);
    // At the document start the first letter is upper-cased, including "ü" to "Ü".
    row("capitalised umlaut", u" \u00FCber alles."_s, {}, {}, u"de"_s, u"\u00DCber alles."_s);
    // Only the first word is adjusted; the punctuation and capitals inside Whisper's text are
    // kept.
    row("whisper's inner punctuation kept", u" Yes. And no, maybe."_s, u"Well, "_s, {}, u"en"_s, u"yes. And no, maybe."_s);

    // Spoken commands.
    row("comma without punctuation", u"Hello comma world"_s, {}, {}, u"en"_s, u"Hello, world"_s);
    // Whisper's own commas around the command word are absorbed rather than doubled.
    row("comma with whisper's punctuation", u"Hello, comma, world."_s, {}, {}, u"en"_s, u"Hello, world"_s);
    // Whisper's period after "comma" is dropped, and "World" is lowered because the sentence
    // continues.
    row("comma after whisper's sentence end", u"Hello comma. World is big."_s, {}, {}, u"en"_s, u"Hello, world is big"_s);
    row("comma before a name", u"Hello, comma, John."_s, {}, {}, u"en"_s, u"Hello, John"_s);
    // Whisper's ellipsis after a command: every mark of it is dropped (this once looped forever).
    row("command before an ellipsis", u"Hello comma... world"_s, {}, {}, u"en"_s, u"Hello, world"_s);
    // An ellipsis before the command also disappears, leaving only the comma.
    row("command after an ellipsis", u"Well... comma world"_s, {}, {}, u"en"_s, u"Well, world"_s);
    // After the spoken "period" the next word starts a sentence: "how" becomes "How".
    row("period then a sentence", u"Hello period how are you question mark"_s, {}, {}, u"en"_s, u"Hello. How are you?"_s);
    row("full stop", u"That's it, full stop."_s, {}, {}, u"en"_s, u"That's it."_s);
    // "full stop" is recognised with a blank or a hyphen, and in any letter case (101).
    row("full-stop hyphenated", u"That's it full-stop"_s, {}, {}, u"en"_s, u"That's it."_s);
    row("exclamation and colon", u"Wow exclamation mark note colon"_s, {}, {}, u"en"_s, u"Wow! Note:"_s);
    row("command case-insensitive", u"Hello COMMA world"_s, {}, {}, u"en"_s, u"Hello, world"_s);
    // A command alone inserts just its mark, with no blank, since the text after already begins
    // with one.
    row("comma alone after a word", u"Comma."_s, u"Hello"_s, u" world"_s, u"en"_s, u","_s);
    // A spoken period right after an existing period yields nothing to insert.
    row("period alone after a period", u"Period."_s, u"Hello."_s, {}, u"en"_s, QString());
    // "period" used as an ordinary word, not standing as a command, stays text.
    row("the period was long", u" The period was long."_s, u"In history "_s, {}, u"en"_s, u"the period was long."_s);
    row("the period at the end", u"I remember the period."_s, {}, {}, u"en"_s, u"I remember the period."_s);
    row("period of history", u"Period of history."_s, {}, {}, u"en"_s, u"Period of history."_s);
    // Commands match whole words only, so "Commas" is untouched.
    row("commaless word in a word", u"Commas are small."_s, {}, {}, u"en"_s, u"Commas are small."_s);
    row("commands off", u"Hello comma world new line."_s, {}, {}, u"en"_s, u"Hello comma world new line."_s, false);
    // The language picks the command words. German words are not commands in English, French has
    // none, and an unknown language accepts both English and German.
    row("German commands in English", u"Hallo Komma Welt."_s, {}, {}, u"en"_s, u"Hallo Komma Welt."_s);
    row("French: no commands", u"Hello comma world."_s, {}, {}, u"fr"_s, u"Hello comma world."_s);
    row("unknown language: English commands", u"Hello comma world"_s, {}, {}, QString(), u"Hello, world"_s);
    row("unknown language: German commands", u"Hallo Komma Welt"_s, {}, {}, QString(), u"Hallo, Welt"_s);
    row("Komma and Punkt", u"Hallo, Komma, Welt Punkt"_s, {}, {}, u"de"_s, u"Hallo, Welt."_s);
    row("der Punkt", u"Der Punkt ist wichtig."_s, {}, {}, u"de"_s, u"Der Punkt ist wichtig."_s);
    // "Komma" between two numbers, spelled out or in digits, stays a word: there it is the decimal
    // comma.
    row("drei Komma f\u00FCnf", u"Drei Komma f\u00FCnf."_s, {}, {}, u"de"_s, u"Drei Komma f\u00FCnf."_s);
    row("3 Komma 5", u"3 Komma 5."_s, {}, {}, u"de"_s, u"3 Komma 5."_s);
    row("Fragezeichen", u"Wie geht's Fragezeichen"_s, {}, {}, u"de"_s, u"Wie geht's?"_s);
    row("new line", u"Dear John, new line, thanks for the letter."_s, {}, {}, u"en"_s, u"Dear John\nThanks for the letter."_s);
    // "new paragraph" inserts two line breaks, and the following word is capitalised as a sentence
    // start.
    row("new paragraph after a sentence", u"New paragraph. next topic."_s, u"Done."_s, {}, u"en"_s, u"\n\nNext topic."_s);
    row("neuer Absatz", u"Neuer Absatz. weiter geht's."_s, u"Fertig."_s, {}, u"de"_s, u"\n\nWeiter geht's."_s);
    row("neue Zeile", u"Gr\u00FC\u00DFe neue Zeile Anna"_s, {}, {}, u"de"_s, u"Gr\u00FC\u00DFe\nAnna"_s);
    // "new line" is only a command where it stands alone, not inside "a new line of products".
    row("a new line of products", u"A new line of products."_s, {}, {}, u"en"_s, u"A new line of products."_s);
    // Spoken quotes become typographic ones: English uses U+201C and U+201D, German uses U+201E
    // and U+201C.
    row("quotes", u"He said open quote hello close quote."_s, {}, {}, u"en"_s, u"He said \u201Chello\u201D"_s);
    row("German quotes", u"Er sagte Anf\u00FChrungszeichen auf hallo Anf\u00FChrungszeichen zu."_s, {}, {}, u"de"_s,
        u"Er sagte \u201Ehallo\u201C"_s);
    // After an opening quote at a sentence start, the quoted word is capitalised.
    row("open quote at sentence start", u"Open quote, hello."_s, u"Fine. "_s, {}, u"en"_s, u"\u201CHello."_s);
    row("scratch that mid-sentence", u"I want to scratch that itch."_s, {}, {}, u"en"_s, u"I want to scratch that itch."_s);

    // Nothing to insert.
    row("empty", QString(), u"Hello"_s, {}, u"en"_s, QString());
    row("blank", u"   "_s, u"Hello"_s, {}, u"en"_s, QString());
    row("whisper's noise period", u" ."_s, u"Hello"_s, {}, u"en"_s, QString());
}

void tst_WhisperSpeechToTextFormatter::format()
{
    QFETCH(QString, recognised);
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(QString, language);
    QFETCH(bool, commands);
    QFETCH(QString, expected);

    Formatter::Options options;
    options.spokenCommands = commands;
    // Options stays default-constructed apart from spokenCommands, so the vocabulary is empty for
    // every format row.
    const Formatter::Insertion insertion = Formatter::format(recognised, before, after, language, options);
    QCOMPARE(insertion.text, expected);
    // None of the format rows contains a scratch command, so scratchPrevious must stay false.
    QVERIFY(!insertion.scratchPrevious);
}

void tst_WhisperSpeechToTextFormatter::namesKeepTheirCapital_data()
{
    QTest::addColumn<QString>("recognised");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QStringList>("vocabulary");
    QTest::addColumn<QString>("expected");

    // Each word of a multi-word vocabulary entry is protected on its own, as the next row shows
    // for "Müller".
    QTest::newRow("a name from the vocabulary") << u" Anja said so."_s << u"Then "_s << QStringList{u"Anja M\u00FCller"_s}
                                                << u"Anja said so."_s;
    QTest::newRow("its second word") << u" M\u00FCller agreed."_s << u"and "_s << QStringList{u"Anja M\u00FCller"_s}
                                     << u"M\u00FCller agreed."_s;
    QTest::newRow("with punctuation after it") << u" Kubernetes, then."_s << u"we use "_s << QStringList{u"Kubernetes"_s}
                                               << u"Kubernetes, then."_s;
    // With no vocabulary, a word already written with a capital mid-sentence in the text before
    // keeps its capital.
    QTest::newRow("capitalised mid-sentence before") << u" London."_s << u"We flew from London to Paris and back to "_s << QStringList()
                                                     << u"London."_s;
    // A capital in the text before counts only mid-sentence. "Then" after "rained." is a sentence
    // start, so it is no evidence of a name.
    QTest::newRow("before only at a sentence start") << u" Then we left."_s << u"Then it rained. And "_s << QStringList()
                                                     << u"then we left."_s;
    // The vocabulary match is case-exact: "apple" does not protect "Apple", which is lowered.
    QTest::newRow("vocabulary is case-exact") << u" Apple pie."_s << u"I like "_s << QStringList{u"apple"_s} << u"apple pie."_s;
    QTest::newRow("not a name") << u" House is big."_s << u"The "_s << QStringList{u"Anja"_s} << u"house is big."_s;
}

void tst_WhisperSpeechToTextFormatter::namesKeepTheirCapital()
{
    QFETCH(QString, recognised);
    QFETCH(QString, before);
    QFETCH(QStringList, vocabulary);
    QFETCH(QString, expected);

    Formatter::Options options;
    options.vocabulary = vocabulary;
    // Language is fixed to English with nothing after the cursor, so only before and the
    // vocabulary vary.
    QCOMPARE(Formatter::format(recognised, before, {}, u"en"_s, options).text, expected);
}

void tst_WhisperSpeechToTextFormatter::scratchThat_data()
{
    QTest::addColumn<QString>("recognised");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("remainder");

    // text is the formatted insertion; remainder is what follows the command, handed back for
    // formatting again.
    QTest::newRow("alone") << u"Scratch that."_s << u"en"_s << QString() << QString();
    // Against "One. Two", the text gets a blank and lowercase, while the remainder keeps Whisper's
    // form.
    QTest::newRow("followed by words") << u"Scratch that, new words."_s << u"en"_s << u" new words."_s << u"new words."_s;
    // The remainder holds the unformatted "Comma.", while text already has the command turned into
    // ",".
    QTest::newRow("followed by a command") << u"Scratch that. Comma."_s << u"en"_s << u","_s << u"Comma."_s;
    QTest::newRow("German") << u"Streich das."_s << u"de"_s << QString() << QString();
    // With no language, the German command is recognised even lowercase and without a period.
    QTest::newRow("unknown language") << u"streich das"_s << QString() << QString() << QString();
}

void tst_WhisperSpeechToTextFormatter::scratchThat()
{
    QFETCH(QString, recognised);
    QFETCH(QString, language);
    QFETCH(QString, text);
    QFETCH(QString, remainder);

    // The text before, "One. Two", gives the command a previous phrase to scratch.
    const Formatter::Insertion insertion = Formatter::format(recognised, u"One. Two", {}, language);
    QVERIFY(insertion.scratchPrevious);
    QCOMPARE(insertion.text, text);
    QCOMPARE(insertion.remainder, remainder);

    Formatter::Options off;
    off.spokenCommands = false;
    // With spoken commands off, the same words do not trigger a scratch.
    QVERIFY(!Formatter::format(recognised, u"One. Two", {}, language, off).scratchPrevious);
}

// The host removes " two" and formats the remainder again: at a sentence start now.
void tst_WhisperSpeechToTextFormatter::remainderFitsTheContextAfterRemoval()
{
    const Formatter::Insertion insertion = Formatter::format(u"Scratch that. Three."_s, u"One. Two", {}, u"en"_s);
    QVERIFY(insertion.scratchPrevious);
    // Against "One." the remainder now starts a sentence: it gains a blank and keeps its capital.
    QCOMPARE(Formatter::format(insertion.remainder, u"One.", {}, u"en"_s).text, u" Three."_s);
}

// QTEST_APPLESS_MAIN creates no QApplication; the formatter is called as a plain static function.
QTEST_APPLESS_MAIN(tst_WhisperSpeechToTextFormatter)
#include "tst_whisperspeechtotextformatter.moc"
