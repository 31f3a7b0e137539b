#pragma once

#include <QObject>
#include <QString>

class QLabel;
class QTextEdit;

// What the editor tells a screen reader beyond what its widgets say by themselves: the text
// edit's name and purpose, and the speech state. The state label keeps one accessible name;
// the state it shows, or the failure that ended the last dictation or reading, is its status
// (its accessible description), announced as it changes.
class EditorAccessibility : public QObject
{
    Q_OBJECT
public:
    EditorAccessibility(QTextEdit *editor, QLabel *stateLabel, QObject *parent = nullptr);
    ~EditorAccessibility() override;

    // The state label now shows state; empty while nothing runs.
    void showState(const QString &state);
    void showDictationFailure(const QString &message);
    void showReadAloudFailure(const QString &message);

private:
    void showFailure(const QString &status);

    QLabel *const mStateLabel;
    // Kept until something starts again: the idle state that follows a failure would
    // otherwise take its place before a reader got to it.
    bool mFailed = false;
};
