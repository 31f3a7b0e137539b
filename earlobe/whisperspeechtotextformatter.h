#pragma once

#include "earlobe_export.h"

#include <QString>
#include <QStringList>
#include <QStringView>

// Fits a recognised utterance to the text around the cursor, the way a person would type
// it: blanks between words and none before closing punctuation, a capital where a sentence
// begins and none mid-sentence, and spoken commands ("comma", "new paragraph", "Punkt",
// "scratch that") turned into what they name. Pure text in, text out; any host can use it.
class EARLOBE_EXPORT WhisperSpeechToTextFormatter
{
public:
    // Fields are only ever added at the end.
    struct Options {
        bool spokenCommands = true;
        // The user's own words and names (the dictation vocabulary): a capital they have
        // keeps standing mid-sentence, as does that of a word the text before the cursor
        // already capitalises mid-sentence ("London").
        QStringList vocabulary;
    };

    struct Insertion {
        // What to insert at the cursor, blanks around it included; empty for nothing.
        QString text;
        // "scratch that": the host removes its previous dictated text before inserting.
        bool scratchPrevious = false;
        // With scratchPrevious: the recognised words after the command. text was formatted
        // for the context as passed; once the previous dictation is gone the context has
        // changed, so a host formats remainder again for the new context and inserts that.
        QString remainder;
    };

    // recognised: whisper's text of one utterance. before, after: the document text before and
    // after the cursor; a host may pass only the paragraph or the last few hundred characters
    // (before empty means the start of the document). language: whisper's code ("en", "de",
    // "de-DE"…) of the utterance, empty when unknown.
    [[nodiscard]] static Insertion format(const QString &recognised, QStringView before, QStringView after, const QString &language,
                                          const Options &options);
    [[nodiscard]] static Insertion format(const QString &recognised, QStringView before, QStringView after, const QString &language);
};
