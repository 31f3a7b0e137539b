#pragma once

#include <QObject>
#include <QPointer>
#include <QTextCursor>

class QTextEdit;

// Puts dictation into the editor: a partial as grey pre-edit text at the cursor, a final
// fitted to the text around the cursor as one undo step. It remembers the last dictated text,
// and where it is as the user edits elsewhere, so that "scratch that" removes exactly it.
class DictationInserter : public QObject
{
    Q_OBJECT
public:
    explicit DictationInserter(QTextEdit *editor);
    ~DictationInserter() override;

    void showPartial(const QString &text);
    void clearPartial();
    // language: that of the utterance, empty when unknown.
    void insertFinal(const QString &text, const QString &language);

Q_SIGNALS:
    void statusMessage(const QString &message);

private:
    void scratchAndInsert(const QString &remainder, const QString &language);
    [[nodiscard]] bool lastDictationUnchanged() const;
    [[nodiscard]] QTextCursor lastDictation() const;
    void insert(QTextCursor &cursor, const QString &text);
    void forgetLastDictation();

    QPointer<QTextEdit> mEditor;
    // The ends of the last dictated text. Typing at either end leaves it out: the start moves
    // on with text inserted there, the end stays.
    QTextCursor mLastStart;
    QTextCursor mLastEnd;
    QString mLastText;
};
