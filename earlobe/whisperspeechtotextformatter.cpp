#include "whisperspeechtotextformatter.h"

#include "whisperspeechtotextcommands.h"

#include <QList>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;
using namespace WhisperSpeechToTextCommands;

namespace
{
// How the character on one side of a joint takes a blank.
enum class Kind {
    Nothing, // start or end of the text
    Blank, // blanks and line breaks
    Opening, // opening brackets and quotes
    Closing, // closing brackets and quotes, and the punctuation that follows a word
    Word, // letters, digits, symbols and emoji
    Other, // hyphens, slashes, …: joined without a blank
};

// What the first letter of the next word becomes.
enum class Case {
    Capitalise,
    Lowercase, // mid-sentence: a capital whisper gave only because the utterance began goes
    Keep,
};

const QString sentencePunctuation = u".,;:!?\u2026"_s;

bool isLineBreak(QChar c)
{
    return c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
}

bool isHorizontalBlank(QChar c)
{
    return c.isSpace() && !isLineBreak(c);
}

bool isQuote(char32_t c)
{
    return c < 0x10000 && QStringView(u"\"'\u2018\u2019\u201A\u201B\u201C\u201D\u201E\u201F\u00AB\u00BB\u2039\u203A").contains(QChar(c));
}

char32_t codePointAt(QStringView text, qsizetype i)
{
    if (i < 0 || i >= text.size())
        return 0;
    const QChar c = text.at(i);
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
        return QChar::surrogateToUcs4(c, text.at(i + 1));
    return c.unicode();
}

// The code point that ends at end, and where it starts.
char32_t codePointBefore(QStringView text, qsizetype end, qsizetype *start = nullptr)
{
    qsizetype i = end - 1;
    if (i > 0 && text.at(i).isLowSurrogate() && text.at(i - 1).isHighSurrogate())
        --i;
    if (start)
        *start = i;
    return i < 0 ? 0 : codePointAt(text, i);
}

// The kind of a character regardless of its neighbours; quotes are decided by the caller.
Kind kindOf(char32_t c)
{
    if (c == 0)
        return Kind::Nothing;
    if (QChar::isSpace(c))
        return Kind::Blank;
    if (c < 0x10000 && QStringView(u"([{\u00BF\u00A1").contains(QChar(c)))
        return Kind::Opening;
    if (c < 0x10000 && (QStringView(u")]}").contains(QChar(c)) || sentencePunctuation.contains(QChar(c))))
        return Kind::Closing;
    if (QChar::isLetterOrNumber(c) || QChar::isMark(c) || c == u'%' || c == u'&')
        return Kind::Word;
    switch (QChar::category(c)) {
    case QChar::Symbol_Other: // emoji
    case QChar::Symbol_Currency:
    case QChar::Symbol_Math:
    case QChar::Symbol_Modifier: // skin tones
        return Kind::Word;
    default:
        return Kind::Other;
    }
}

// The kind of the last character of text. A quote closes when it follows a word or punctuation.
Kind kindOfLast(QStringView text)
{
    qsizetype start = 0;
    const char32_t c = codePointBefore(text, text.size(), &start);
    if (!isQuote(c))
        return kindOf(c);
    const Kind before = kindOf(codePointBefore(text, start));
    return before == Kind::Nothing || before == Kind::Blank || before == Kind::Opening ? Kind::Opening : Kind::Closing;
}

// The kind of the first character of text. A quote opens when a word follows it.
Kind kindOfFirst(QStringView text)
{
    const char32_t c = codePointAt(text, 0);
    if (!isQuote(c))
        return kindOf(c);
    const Kind after = kindOf(codePointAt(text, 1));
    return after == Kind::Word || after == Kind::Opening ? Kind::Opening : Kind::Closing;
}

bool needsBlank(Kind left, Kind right)
{
    return (left == Kind::Word || left == Kind::Closing) && (right == Kind::Word || right == Kind::Opening);
}

// German writes ordinals with a period ("am 3. Mai"), so a number and a period end no sentence.
bool periodFollowsOrdinal(QStringView body, const QString &language)
{
    if (language != u"de" || body.isEmpty())
        return false;
    return std::all_of(body.begin(), body.end(), [](QChar c) { return c.isDigit(); });
}

// Where the last blank-separated token of text starts.
qsizetype lastTokenStart(QStringView text)
{
    qsizetype i = text.size();
    while (i > 0 && !text.at(i - 1).isSpace())
        --i;
    return i;
}

Case caseAfterAbbreviation(const QString &folded, const QString &language)
{
    for (const LanguageTable *table : abbreviationTablesFor(language)) {
        if (table->continuingAbbreviations.contains(folded))
            return Case::Lowercase;
        if (table->otherAbbreviations.contains(folded))
            return Case::Keep;
    }
    return Case::Capitalise;
}

// text ends with a period: does a sentence end there?
Case caseAfterPeriod(QStringView text, const QString &language)
{
    if (text.endsWith(u".."))
        return Case::Keep; // an ellipsis
    const qsizetype tokenStart = lastTokenStart(text);
    QStringView token = text.mid(tokenStart);
    while (!token.isEmpty() && kindOfFirst(token) == Kind::Opening)
        token = token.mid(1);
    const QString folded = token.toString().toCaseFolded();
    Case result = caseAfterAbbreviation(folded, language);
    if (result != Case::Capitalise)
        return result;
    // "z. B.", "d. h.": an abbreviation written with a blank.
    const QStringView rest = text.left(tokenStart).trimmed();
    if (!rest.isEmpty())
        result = caseAfterAbbreviation(rest.mid(lastTokenStart(rest)).toString().toCaseFolded() + folded, language);
    if (result != Case::Capitalise)
        return result;
    const QStringView body = token.chopped(1);
    if (body.size() == 1 && body.at(0).isLetter())
        return Case::Keep; // an initial: a name follows
    if (body.contains(u'.') && std::any_of(body.begin(), body.end(), [](QChar c) { return c.isLetter(); }))
        return Case::Keep; // "U.S.", "i.A."
    return periodFollowsOrdinal(body, language) ? Case::Keep : Case::Capitalise;
}

// How the first word inserted after before begins.
Case caseAfter(QStringView before, const QString &language)
{
    qsizetype end = before.size();
    for (;;) {
        while (end > 0 && isHorizontalBlank(before.at(end - 1)))
            --end;
        if (end == 0 || isLineBreak(before.at(end - 1)))
            return Case::Capitalise;
        const QStringView text = before.left(end);
        const QChar last = text.back();
        const Kind kind = kindOfLast(text);
        // Brackets and quotes: the sentence is decided by what comes before them.
        if (kind == Kind::Opening || (kind == Kind::Closing && !sentencePunctuation.contains(last))) {
            --end;
            continue;
        }
        if (last == u'!' || last == u'?')
            return Case::Capitalise;
        if (last == u':' || last == u'\u2026')
            return Case::Keep; // a capital after a colon is the speaker's choice
        if (last == u'.')
            return caseAfterPeriod(text, language);
        return Case::Lowercase;
    }
}

bool mayLowercase(const QString &language)
{
    // Empty: unknown. German and Luxembourgish capitalise nouns; Turkish and Azerbaijani
    // need their own dotted and dotless i, which a locale-free lowercase gets wrong.
    static const QStringList keepCase{u""_s, u"de"_s, u"lb"_s, u"tr"_s, u"az"_s};
    return !keepCase.contains(language);
}

// The word without the punctuation after it: "London," → "London"; "don't" stays whole.
QStringView lettersOf(QStringView word)
{
    qsizetype end = word.size();
    while (end > 0 && !word.at(end - 1).isLetterOrNumber())
        --end;
    return word.left(end);
}

qsizetype firstLetter(const QString &word)
{
    for (qsizetype i = 0; i < word.size(); ++i) {
        if (word.at(i).isLetterOrNumber() || word.at(i).isHighSurrogate())
            return word.at(i).isLetter() ? i : -1;
    }
    return -1;
}

bool hasCapitalAfter(const QString &word, qsizetype first)
{
    return std::any_of(word.begin() + first + 1, word.end(), [](QChar c) { return c.isUpper() || c.isTitleCase(); });
}

// The words whose capital is theirs, not the sentence's: the vocabulary's, and those the text
// before the cursor capitalises after a word or a comma.
QStringList namesFrom(QStringView before, const QStringList &vocabulary)
{
    QStringList names;
    for (const QString &entry : vocabulary)
        names += entry.split(u' ', Qt::SkipEmptyParts);
    QChar previous;
    qsizetype i = 0;
    while (i < before.size()) {
        if (before.at(i).isSpace()) {
            ++i;
            continue;
        }
        qsizetype end = i;
        while (end < before.size() && !before.at(end).isSpace())
            ++end;
        const QStringView word = lettersOf(before.mid(i, end - i));
        const bool midSentence = previous.isLetterOrNumber() || previous == u',' || previous == u';';
        if (midSentence && !word.isEmpty() && word.front().isUpper())
            names.append(word.toString());
        previous = before.at(end - 1);
        i = end;
    }
    return names;
}

QString withFirstLetter(QString word, Case wanted, const QString &language, const QStringList &names)
{
    const qsizetype first = firstLetter(word);
    if (first < 0 || wanted == Case::Keep || hasCapitalAfter(word, first))
        return word; // a number, or "NASA", "iPhone", "McDonald"
    const QChar letter = word.at(first);
    if (wanted == Case::Capitalise) {
        word[first] = letter.toTitleCase();
        return word;
    }
    if (!mayLowercase(language))
        return word;
    const QStringView rest = QStringView(word).mid(first);
    if (names.contains(lettersOf(rest)))
        return word;
    if (language == u"en" && (rest == u"I" || rest.startsWith(u"I'") || rest.startsWith(u"I\u2019")))
        return word;
    word[first] = letter.toLower();
    return word;
}

// One piece of the utterance: whisper's words and punctuation, and what commands insert.
struct Piece {
    enum Type { Word, Punctuation, Inserted };
    Type type = Word;
    QString text;
    qsizetype start = 0; // in the recognised text
    bool blankBefore = false;
    const Command *command = nullptr; // Inserted
    bool droppedSentenceEnd = false; // Inserted: whisper's sentence end next to it was dropped
};

QList<Piece> splitIntoPieces(const QString &recognised)
{
    QList<Piece> pieces;
    qsizetype i = 0;
    while (i < recognised.size()) {
        const qsizetype blankStart = i;
        while (i < recognised.size() && recognised.at(i).isSpace())
            ++i;
        const qsizetype start = i;
        while (i < recognised.size() && !recognised.at(i).isSpace())
            ++i;
        qsizetype wordEnd = i;
        while (wordEnd > start && sentencePunctuation.contains(recognised.at(wordEnd - 1)))
            --wordEnd;
        const bool blank = start > blankStart;
        if (wordEnd > start)
            pieces.append({Piece::Word, recognised.mid(start, wordEnd - start), start, blank});
        for (qsizetype p = wordEnd; p < i; ++p)
            pieces.append({Piece::Punctuation, recognised.mid(p, 1), p, blank && p == start});
    }
    return pieces;
}

struct Match {
    const Command *command = nullptr;
    const LanguageTable *table = nullptr;
    qsizetype length = 0; // in pieces
};

qsizetype matchLength(const QList<Piece> &pieces, qsizetype at, const Command &command)
{
    const QString first = pieces.at(at).text.toCaseFolded();
    if (command.words.size() > 1 && first == command.words.join(u'-'))
        return 1; // "full-stop"
    for (qsizetype k = 0; k < command.words.size(); ++k) {
        const qsizetype i = at + k;
        if (i >= pieces.size() || pieces.at(i).type != Piece::Word || pieces.at(i).text.toCaseFolded() != command.words.at(k))
            return 0;
    }
    return command.words.size();
}

bool startsWithDigit(const QString &word)
{
    return !word.isEmpty() && word.at(0).isDigit();
}

// "the period was long", "ein Punkt", "drei Komma fünf": the command word is used as a word.
bool usedAsWord(const QList<Piece> &pieces, qsizetype at, const Match &match)
{
    if (at > 0 && pieces.at(at - 1).type == Piece::Word) {
        const QString previous = pieces.at(at - 1).text;
        if (startsWithDigit(previous) || match.table->nounMarkers.contains(previous.toCaseFolded()))
            return true;
    }
    const qsizetype next = at + match.length;
    if (next < pieces.size() && pieces.at(next).type == Piece::Word) {
        const QString following = pieces.at(next).text;
        if (startsWithDigit(following) || match.table->nounFollowers.contains(following.toCaseFolded()))
            return true;
    }
    return false;
}

Match commandAt(const QList<Piece> &pieces, qsizetype at, const QList<const LanguageTable *> &tables)
{
    Match best;
    for (const LanguageTable *table : tables) {
        for (const Command &command : table->commands) {
            const qsizetype length = matchLength(pieces, at, command);
            if (length > best.length)
                best = {&command, table, length};
        }
    }
    if (!best.command)
        return {};
    const bool atStart = std::none_of(pieces.begin(), pieces.begin() + at, [](const Piece &p) { return p.type == Piece::Word; });
    if (best.command->action == Action::ScratchPrevious ? !atStart : usedAsWord(pieces, at, best))
        return {};
    return best;
}

bool isSentenceEnd(const Piece &piece)
{
    return piece.type == Piece::Punctuation && (piece.text == u"." || piece.text == u"!" || piece.text == u"?");
}

struct Commands {
    QList<Piece> pieces;
    bool scratch = false;
    qsizetype remainderStart = -1;
};

// Replaces the command words with what they insert, dropping whisper's punctuation next to them.
Commands applyCommands(const QList<Piece> &pieces, const QString &language)
{
    const QList<const LanguageTable *> tables = tablesFor(language);
    Commands result;
    QList<Piece> &out = result.pieces;
    qsizetype i = 0;
    while (i < pieces.size()) {
        const Match match = pieces.at(i).type == Piece::Word ? commandAt(pieces, i, tables) : Match{};
        if (!match.command) {
            out.append(pieces.at(i++));
            continue;
        }
        Piece inserted{Piece::Inserted, match.command->text, pieces.at(i).start, false, match.command};
        while (!out.isEmpty() && out.back().type == Piece::Punctuation) {
            if (isSentenceEnd(out.back()))
                inserted.droppedSentenceEnd = true;
            out.removeLast();
        }
        i += match.length;
        for (; i < pieces.size() && pieces.at(i).type == Piece::Punctuation; ++i) {
            if (isSentenceEnd(pieces.at(i)))
                inserted.droppedSentenceEnd = true;
        }
        if (match.command->action == Action::ScratchPrevious) {
            result.scratch = true;
            result.remainderStart = i < pieces.size() ? pieces.at(i).start : -1;
            return result;
        }
        out.append(inserted);
    }
    return result;
}

bool isAbbreviationPeriod(const QList<Piece> &pieces, qsizetype at, const QString &language)
{
    if (at == 0 || pieces.at(at - 1).type != Piece::Word)
        return false;
    const QString word = pieces.at(at - 1).text;
    return word.contains(u'.') || caseAfterAbbreviation(word.toCaseFolded() + u'.', language) != Case::Capitalise;
}

bool isSpokenMark(const Piece &piece)
{
    return piece.type == Piece::Inserted && piece.command->action == Action::Mark;
}

// Whisper ends every utterance with punctuation. Mid-sentence ("I think | is fine") or before
// punctuation that is already there, it goes; and a speaker who dictates punctuation gets none
// but their own.
void dropClosingPunctuation(QList<Piece> &pieces, QStringView after, Case start, const QString &language)
{
    qsizetype next = 0;
    while (next < after.size() && isHorizontalBlank(after.at(next)))
        ++next;
    const QChar following = next < after.size() ? after.at(next) : QChar();
    // Inside brackets or quotes opened mid-sentence the period goes too: "(see page 5)".
    const bool closesMidSentence = start != Case::Capitalise && kindOfFirst(after.mid(next)) == Kind::Closing;
    const bool midSentence = following.isLower() || sentencePunctuation.contains(following) || closesMidSentence;
    const bool spokenPunctuation = std::any_of(pieces.begin(), pieces.end(), isSpokenMark);
    while (!pieces.isEmpty() && pieces.back().type == Piece::Punctuation) {
        const QString mark = pieces.back().text;
        const bool drop = (midSentence && QStringView(u".,;:").contains(mark)) || (spokenPunctuation && mark == u".");
        if (!drop || isAbbreviationPeriod(pieces, pieces.size() - 1, language))
            return;
        pieces.removeLast();
    }
}

// The case the word after an inserted piece gets.
Case caseAfterInserted(const Piece &piece, Case current)
{
    switch (piece.command->action) {
    case Action::LineBreak:
    case Action::ParagraphBreak:
        return Case::Capitalise;
    case Action::OpenQuote:
        return current;
    case Action::Mark:
        if (piece.text == u"." || piece.text == u"!" || piece.text == u"?")
            return Case::Capitalise;
        // After a spoken comma, whisper's capital is its own sentence start, which the comma ended.
        if (piece.text == u"," || piece.text == u";")
            return piece.droppedSentenceEnd ? Case::Lowercase : Case::Keep;
        return Case::Keep;
    case Action::CloseQuote:
    case Action::ScratchPrevious:
        break;
    }
    return Case::Keep;
}

void applyCase(QList<Piece> &pieces, Case state, const QString &language, const QStringList &names)
{
    for (Piece &piece : pieces) {
        switch (piece.type) {
        case Piece::Word:
            piece.text = withFirstLetter(piece.text, state, language, names);
            state = Case::Keep;
            break;
        case Piece::Punctuation:
            state = Case::Keep; // whisper's case after its own punctuation is right
            break;
        case Piece::Inserted:
            state = caseAfterInserted(piece, state);
            break;
        }
    }
}

Kind firstKind(const Piece &piece)
{
    if (piece.type != Piece::Inserted)
        return kindOfFirst(piece.text);
    switch (piece.command->action) {
    case Action::OpenQuote:
        return Kind::Opening;
    case Action::LineBreak:
    case Action::ParagraphBreak:
        return Kind::Blank;
    default:
        return Kind::Closing;
    }
}

Kind lastKind(const Piece &piece, QStringView textSoFar)
{
    return piece.type == Piece::Inserted ? firstKind(piece) : kindOfLast(textSoFar);
}

QString join(const QList<Piece> &pieces, QStringView before, QStringView after)
{
    QString text;
    Kind left = kindOfLast(before);
    bool previousWasWhisper = false;
    for (const Piece &piece : pieces) {
        const bool whisper = piece.type != Piece::Inserted;
        // Between whisper's own pieces its spacing stands; next to the cursor and to commands the rules decide.
        const bool blank = previousWasWhisper && whisper ? piece.blankBefore : needsBlank(left, firstKind(piece));
        if (blank)
            text += u' ';
        text += piece.text;
        left = lastKind(piece, text);
        previousWasWhisper = whisper;
    }
    if (!text.isEmpty() && needsBlank(left, kindOfFirst(after)))
        text += u' ';
    return text;
}

// "Hello." then "period": the mark is there already.
void dropRepeatedMark(QList<Piece> &pieces, QStringView before)
{
    if (!pieces.isEmpty() && isSpokenMark(pieces.front()) && before.endsWith(pieces.front().text))
        pieces.removeFirst();
}

bool hasContent(const QList<Piece> &pieces)
{
    return std::any_of(pieces.begin(), pieces.end(), [](const Piece &p) { return p.type != Piece::Punctuation; });
}
}

WhisperSpeechToTextFormatter::Insertion WhisperSpeechToTextFormatter::format(const QString &recognised, QStringView before,
                                                                             QStringView after, const QString &language,
                                                                             const Options &options)
{
    const QString code = primaryLanguage(language);
    QList<Piece> pieces = splitIntoPieces(recognised);
    Insertion insertion;
    if (options.spokenCommands) {
        Commands commands = applyCommands(pieces, code);
        if (commands.scratch) {
            insertion.scratchPrevious = true;
            if (commands.remainderStart >= 0) {
                insertion.remainder = recognised.mid(commands.remainderStart).trimmed();
                insertion.text = format(insertion.remainder, before, after, language, options).text;
            }
            return insertion;
        }
        pieces = commands.pieces;
    }
    if (!hasContent(pieces))
        return insertion; // nothing, or whisper's "." for a noise
    const Case start = caseAfter(before, code);
    dropRepeatedMark(pieces, before);
    dropClosingPunctuation(pieces, after, start, code);
    applyCase(pieces, start, code, namesFrom(before, options.vocabulary));
    insertion.text = join(pieces, before, after);
    return insertion;
}

WhisperSpeechToTextFormatter::Insertion WhisperSpeechToTextFormatter::format(const QString &recognised, QStringView before,
                                                                             QStringView after, const QString &language)
{
    return format(recognised, before, after, language, Options());
}
