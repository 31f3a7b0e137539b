#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

// The word tables behind WhisperSpeechToTextFormatter: the spoken commands of a language,
// the words that show a command word is an ordinary noun ("the period", "ein Punkt"), and
// the abbreviations after whose period a sentence goes on. All words are case-folded.
namespace WhisperSpeechToTextCommands
{
enum class Action {
    Mark, // a punctuation mark, attached to the word before it
    LineBreak,
    ParagraphBreak,
    OpenQuote,
    CloseQuote,
    ScratchPrevious,
};

struct Command {
    QStringList words;
    Action action = Action::Mark;
    QString text; // what the command inserts
};

struct LanguageTable {
    QList<Command> commands;
    // A command word after one of these, or before one of the followers, is used as a word.
    QStringList nounMarkers;
    QStringList nounFollowers;
    // Abbreviations after which the sentence goes on ("e.g."), and those after which it may
    // end or a name follows ("etc.", "Dr."): the case of the next word is left alone there.
    QStringList continuingAbbreviations;
    QStringList otherAbbreviations;
};

// The tables that apply to an utterance in the given language ("en", "de-DE", …). An unknown
// language gets both: the phrases of one are not words of the other, so a host that does not
// know the language still serves English and German speakers. Other languages have none.
QList<const LanguageTable *> tablesFor(QStringView language);
// The tables whose abbreviations apply: those of the language, or all of them.
QList<const LanguageTable *> abbreviationTablesFor(QStringView language);

// The language's primary code, lower case: "de" for "de-DE" or "de_AT", empty for "auto".
QString primaryLanguage(QStringView language);
}
