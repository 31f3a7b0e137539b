/*
 * Puts dictation results into a QTextEdit. Partials are shown as input-method pre-edit text;
 * finals are fitted by WhisperSpeechToTextFormatter, using up to 500 characters before and 100
 * after the selection. insert() records the inserted range as two live cursors plus the text. When
 * a final asks to scratch the previous one, that range is removed only if it still holds exactly
 * that text. Each final, including a scratch with its replacement, is one edit block.
 */
#include "dictationinserter.h"
#include "dictationsettings.h"

#include <translation.h>
#include <whisperspeechtotextformatter.h>

#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

using namespace Qt::Literals::StringLiterals;

namespace
{
// Enough for the formatter to see the sentence and paragraph around the cursor.
constexpr int contextBefore = 500;
// mid() clips at the document's end, so fewer characters are passed near it.
constexpr int contextAfter = 100;

// A partial goes in as if typed through an input method: pre-edit text, drawn at the cursor
// but not in the document nor in its undo history.
void sendInputMethodEvent(QTextEdit *editor, const QString &preedit)
{
    QList<QInputMethodEvent::Attribute> attributes;
    if (!preedit.isEmpty()) {
        QTextCharFormat format;
        format.setForeground(QColor(Qt::gray));
        format.setFontItalic(true);
        attributes.append({QInputMethodEvent::TextFormat, 0, int(preedit.size()), format});
        // The cursor attribute puts the caret after the grey text. An empty pre-edit with no
        // attributes removes any pre-edit text shown.
        attributes.append({QInputMethodEvent::Cursor, int(preedit.size()), 1, {}});
    }
    QInputMethodEvent event(preedit, attributes);
    QCoreApplication::sendEvent(editor, &event);
}

// Recognised text starts without a blank; one is needed after a word already there.
QString spacedForCursor(const QTextCursor &cursor, const QString &text)
{
    // Example: "hello" typed after "word" gives " hello", and after "word " gives "hello". Index
    // positionInBlock() − 1 is valid because the cursor is not at the block start.
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || cursor.atBlockStart())
        return trimmed;
    const QChar before = cursor.block().text().at(cursor.positionInBlock() - 1);
    return before.isSpace() ? trimmed : u' ' + trimmed;
}

WhisperSpeechToTextFormatter::Insertion formatAt(const QTextCursor &cursor, const QString &text, const QString &language)
{
    // toPlainText() keeps one character per document position, line breaks as '\n'.
    const QString document = cursor.document()->toPlainText();
    // Selected text is left out of the context: "before" ends at selectionStart and "after" starts
    // at selectionEnd. Example: start 800 gives characters 300–799.
    const int start = cursor.selectionStart();
    const int end = cursor.selectionEnd();
    const int beforeFrom = std::max(0, start - contextBefore);
    WhisperSpeechToTextFormatter::Options options;
    options.spokenCommands = DictationSettings::loadSpokenCommands();
    options.vocabulary = DictationSettings::loadHotwords();
    return WhisperSpeechToTextFormatter::format(text, QStringView(document).mid(beforeFrom, start - beforeFrom),
                                                QStringView(document).mid(end, contextAfter), language, options);
}

QString plainText(const QTextCursor &selection)
{
    QString text = selection.selectedText();
    // selectedText() marks paragraph breaks with U+2029, while mLastText keeps the '\n' that was
    // inserted. Replacing them lets lastDictationUnchanged() compare like with like.
    text.replace(QChar::ParagraphSeparator, u'\n');
    return text;
}
} // namespace

// As a child of the editor, the inserter is deleted with it. mEditor is a QPointer, which
// clearPartial() checks.
DictationInserter::DictationInserter(QTextEdit *editor)
    : QObject(editor)
    , mEditor(editor)
{
}

DictationInserter::~DictationInserter() = default;

void DictationInserter::showPartial(const QString &text)
{
    sendInputMethodEvent(mEditor, spacedForCursor(mEditor->textCursor(), text));
}

void DictationInserter::clearPartial()
{
    if (mEditor)
        sendInputMethodEvent(mEditor, {});
}

void DictationInserter::insertFinal(const QString &text, const QString &language)
{
    // The pre-edit text goes first, so that the final is fitted to the document alone.
    clearPartial();
    QTextCursor cursor = mEditor->textCursor();
    const WhisperSpeechToTextFormatter::Insertion insertion = formatAt(cursor, text, language);
    // When the formatter says the utterance scratches the previous one, only what it leaves over
    // is inserted.
    if (insertion.scratchPrevious) {
        scratchAndInsert(insertion.remainder, language);
        return;
    }
    if (insertion.text.isEmpty())
        return;
    // An edit block makes the insertion a single undo step.
    cursor.beginEditBlock();
    insert(cursor, insertion.text);
    cursor.endEditBlock();
}

// Removal and reinsertion share one edit block, so one undo restores both. The record is forgotten
// in every case, so a second scratch reports that there is nothing to remove.
void DictationInserter::scratchAndInsert(const QString &remainder, const QString &language)
{
    QTextCursor cursor = mEditor->textCursor();
    cursor.beginEditBlock();
    if (mLastText.isEmpty()) {
        Q_EMIT statusMessage(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status", "There is no dictated text to remove."));
    } else if (!lastDictationUnchanged()) {
        Q_EMIT statusMessage(
            HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status", "The last dictated text has been edited since; it was left as it is."));
    } else {
        QTextCursor last = lastDictation();
        last.removeSelectedText();
    }
    forgetLastDictation();
    // Where the scratched text was, the context is a different one now.
    if (!remainder.trimmed().isEmpty()) {
        // cursor follows the removal, so the remainder is formatted against the text as it is now.
        const QString text = formatAt(cursor, remainder, language).text;
        if (!text.isEmpty())
            insert(cursor, text);
    }
    cursor.endEditBlock();
}

bool DictationInserter::lastDictationUnchanged() const
{
    return plainText(lastDictation()) == mLastText;
}

// Both cursors are moved by the document as edits happen, so the range still covers the dictated
// text.
QTextCursor DictationInserter::lastDictation() const
{
    QTextCursor range = mLastStart;
    range.setPosition(mLastEnd.position(), QTextCursor::KeepAnchor);
    return range;
}

void DictationInserter::insert(QTextCursor &cursor, const QString &text)
{
    // The selection start is taken before insertText() replaces the selection, so the recorded
    // range begins where the new text does.
    const int start = cursor.selectionStart();
    cursor.insertText(text);
    mLastStart = QTextCursor(mEditor->document());
    mLastStart.setPosition(start);
    mLastEnd = QTextCursor(mEditor->document());
    mLastEnd.setPosition(cursor.position());
    mLastEnd.setKeepPositionOnInsert(true);
    mLastText = text;
    // The editor's caret moves to just after the inserted text.
    mEditor->setTextCursor(cursor);
}

void DictationInserter::forgetLastDictation()
{
    // Null cursors and an empty mLastText mean there is no record; scratchAndInsert() checks the
    // text first.
    mLastStart = {};
    mLastEnd = {};
    mLastText.clear();
}
