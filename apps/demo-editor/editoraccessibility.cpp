#include "editoraccessibility.h"

#include <accessiblestatus.h>
#include <translation.h>

#include <QLabel>
#include <QTextEdit>

EditorAccessibility::EditorAccessibility(QTextEdit *editor, QLabel *stateLabel, QObject *parent)
    : QObject(parent)
    , mStateLabel(stateLabel)
{
    // No label stands next to the text, so it says itself what it is and how speech uses it.
    editor->setAccessibleName(HostKit::i18ndc(TRANSLATION_DOMAIN, "@label accessible name", "Document"));
    editor->setAccessibleDescription(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:whatsthis",
                                                     "Dictation writes at the cursor; Read Aloud reads the selection, or "
                                                     "the text from the cursor on."));
    mStateLabel->setAccessibleName(HostKit::i18ndc(TRANSLATION_DOMAIN, "@label accessible name", "Speech state"));
    showState({});
}

EditorAccessibility::~EditorAccessibility() = default;

void EditorAccessibility::showState(const QString &state)
{
    if (state.isEmpty() && mFailed)
        return;
    mFailed = false;
    const QString status = state.isEmpty() ? HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status", "Idle") : state;
    if (status != mStateLabel->accessibleDescription())
        HostKit::setAccessibleStatus(mStateLabel, status);
}

void EditorAccessibility::showDictationFailure(const QString &message)
{
    // i18n: %1 says what went wrong.
    showFailure(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status", "Dictation failed: %1", message));
}

void EditorAccessibility::showReadAloudFailure(const QString &message)
{
    // i18n: %1 says what went wrong.
    showFailure(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status", "Read-aloud failed: %1", message));
}

void EditorAccessibility::showFailure(const QString &status)
{
    mFailed = true;
    // Polite: the error banner that shows the same message already raises the alert.
    HostKit::setAccessibleStatus(mStateLabel, status);
}
