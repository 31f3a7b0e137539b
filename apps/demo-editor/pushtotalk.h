#pragma once

#include <QKeyCombination>
#include <QKeySequence>
#include <QObject>
#include <QPointer>

class QKeyEvent;
class QWidget;

// Holding a key in a window to talk: pressed() when it goes down, released() when it comes up
// or the window loses the keyboard while it is held. Auto-repeat is not a new press.
class PushToTalk : public QObject
{
    Q_OBJECT
public:
    explicit PushToTalk(QWidget *window);
    ~PushToTalk() override;

    // Only the first key of a sequence counts; an empty one turns push-to-talk off.
    void setKey(const QKeySequence &key);
    [[nodiscard]] QKeySequence key() const;
    [[nodiscard]] bool isHeld() const;

    bool eventFilter(QObject *watched, QEvent *event) override;

Q_SIGNALS:
    void pressed();
    void released();

private:
    [[nodiscard]] bool inWindow(QObject *object) const;
    [[nodiscard]] bool matches(const QKeyEvent *event) const;
    [[nodiscard]] bool endsHold(const QKeyEvent *event) const;
    void release();

    QPointer<QWidget> mWindow;
    QKeyCombination mKey;
    bool mHeld = false;
};
