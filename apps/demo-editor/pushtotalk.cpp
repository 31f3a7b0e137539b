#include "pushtotalk.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

namespace
{
// The key that holds each modifier down: letting go of any of them ends the hold too.
Qt::Key modifierKey(Qt::KeyboardModifier modifier)
{
    switch (modifier) {
    case Qt::ShiftModifier:
        return Qt::Key_Shift;
    case Qt::ControlModifier:
        return Qt::Key_Control;
    case Qt::AltModifier:
        return Qt::Key_Alt;
    case Qt::MetaModifier:
        return Qt::Key_Meta;
    default:
        return Qt::Key_unknown;
    }
}

constexpr Qt::KeyboardModifiers relevantModifiers = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
} // namespace

PushToTalk::PushToTalk(QWidget *window)
    : QObject(window)
    , mWindow(window)
{
    // The key works wherever the focus is in the window, and before any shortcut of it.
    qApp->installEventFilter(this);
}

PushToTalk::~PushToTalk() = default;

void PushToTalk::setKey(const QKeySequence &key)
{
    if (mHeld)
        release();
    mKey = key.isEmpty() ? QKeyCombination() : key[0];
}

QKeySequence PushToTalk::key() const
{
    return mKey.key() == Qt::Key(0) ? QKeySequence() : QKeySequence(mKey);
}

bool PushToTalk::isHeld() const
{
    return mHeld;
}

bool PushToTalk::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        break;
    case QEvent::FocusOut:
        // Focus moving inside the window keeps the key's events here; a menu or another
        // window taking the keyboard does not, and the release would never come.
        if (mHeld && inWindow(watched) && static_cast<QFocusEvent *>(event)->reason() == Qt::PopupFocusReason)
            release();
        return false;
    case QEvent::WindowDeactivate:
        if (mHeld && watched == mWindow)
            release();
        return false;
    default:
        return false;
    }
    if (mKey.key() == Qt::Key(0) || !inWindow(watched))
        return false;
    auto keyEvent = static_cast<QKeyEvent *>(event);
    if (event->type() == QEvent::ShortcutOverride) {
        // Claimed, so that no shortcut with the same key fires instead of the press.
        if (!matches(keyEvent))
            return false;
        event->accept();
        return true;
    }
    if (event->type() == QEvent::KeyPress) {
        if (!matches(keyEvent))
            return false;
        if (!keyEvent->isAutoRepeat() && !mHeld) {
            mHeld = true;
            Q_EMIT pressed();
        }
        return true;
    }
    if (!mHeld || !endsHold(keyEvent))
        return false;
    // A window system repeating the key sends a release before each repeated press.
    if (!keyEvent->isAutoRepeat())
        release();
    return true;
}

bool PushToTalk::inWindow(QObject *object) const
{
    auto widget = qobject_cast<QWidget *>(object);
    return widget && mWindow && widget->window() == mWindow;
}

bool PushToTalk::matches(const QKeyEvent *event) const
{
    return event->key() == mKey.key() && (event->modifiers() & relevantModifiers) == (mKey.keyboardModifiers() & relevantModifiers);
}

bool PushToTalk::endsHold(const QKeyEvent *event) const
{
    if (event->key() == mKey.key())
        return true;
    for (Qt::KeyboardModifier modifier : {Qt::ShiftModifier, Qt::ControlModifier, Qt::AltModifier, Qt::MetaModifier}) {
        if (mKey.keyboardModifiers().testFlag(modifier) && event->key() == modifierKey(modifier))
            return true;
    }
    return false;
}

void PushToTalk::release()
{
    mHeld = false;
    Q_EMIT released();
}
