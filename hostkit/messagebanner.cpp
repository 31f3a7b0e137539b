/*
 * Shows a message strip with a background tinted by message type, a themed icon, selectable text,
 * optional action buttons and a close button. Actions added through QWidget's action API become
 * tool buttons placed before the close button, and they are tracked in mActionButtons so they can
 * be removed or shown and hidden later. The message type drives updateAppearance(), which tints
 * the palette and picks the icon. announce() raises an accessibility alert each time the banner is
 * shown or its text changes while visible.
 */
#include "messagebanner.h"

#include "standardguiitem.h"

#include <QAccessible>
#include <QAction>
#include <QActionEvent>
#include <QApplication>
#include <QColor>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPalette>
#include <QStyle>
#include <QToolButton>

using namespace Qt::StringLiterals;

namespace HostKit
{
namespace
{
// The look of one message type: the tint colour, a theme icon name, and a style icon used when the
// theme has none.
struct TypeLook {
    QColor colour;
    QString iconName;
    QStyle::StandardPixmap fallbackIcon;
};

TypeLook lookOf(MessageBanner::MessageType type)
{
    switch (type) {
    case MessageBanner::Positive:
        return {QColor(0x27, 0xae, 0x60), u"dialog-positive"_s, QStyle::SP_DialogApplyButton};
    case MessageBanner::Information:
        return {QColor(0x3d, 0xae, 0xe9), u"dialog-information"_s, QStyle::SP_MessageBoxInformation};
    case MessageBanner::Warning:
        return {QColor(0xf6, 0x74, 0x00), u"dialog-warning"_s, QStyle::SP_MessageBoxWarning};
    case MessageBanner::Error:
        return {QColor(0xda, 0x44, 0x53), u"dialog-error"_s, QStyle::SP_MessageBoxCritical};
    }
    return {};
}

// Blends each channel in a straight line, where amount 0 keeps base and 1 gives tint; with base
// 1.0, tint 0.2 and amount 0.25 a channel becomes 0.8, and the result is always opaque.
QColor mixed(const QColor &base, const QColor &tint, qreal amount)
{
    return QColor::fromRgbF(base.redF() + (tint.redF() - base.redF()) * amount, base.greenF() + (tint.greenF() - base.greenF()) * amount,
                            base.blueF() + (tint.blueF() - base.blueF()) * amount);
}
} // namespace

MessageBanner::MessageBanner(QWidget *parent)
    : MessageBanner(QString(), parent)
{
}

MessageBanner::MessageBanner(const QString &text, QWidget *parent)
    : QFrame(parent)
    , mLayout(new QHBoxLayout(this))
    , mIconLabel(new QLabel(this))
    , mTextLabel(new QLabel(text, this))
    , mCloseButton(new QToolButton(this))
{
    // Kept equal to the text, here and in setText().
    setAccessibleDescription(text);
    setFrameShape(QFrame::NoFrame);
    setAutoFillBackground(true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    mIconLabel->setObjectName(u"iconLabel"_s);
    mIconLabel->setAlignment(Qt::AlignTop);

    mTextLabel->setObjectName(u"messageLabel"_s);
    mTextLabel->setTextInteractionFlags(Qt::TextBrowserInteraction);
    mTextLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    mCloseButton->setObjectName(u"closeButton"_s);
    mCloseButton->setAutoRaise(true);
    mCloseButton->setIcon(StandardGuiItem::closeIcon());
    mCloseButton->setToolTip(StandardGuiItem::closeText().remove(u'&'));
    // An icon-only button is otherwise nameless to a screen reader.
    mCloseButton->setAccessibleName(mCloseButton->toolTip());
    // Closing only hides the banner; it stays alive and can be shown again.
    connect(mCloseButton, &QToolButton::clicked, this, [this] {
        hide();
        Q_EMIT closed();
    });

    mLayout->addWidget(mIconLabel);
    mLayout->addWidget(mTextLabel, 1);
    mLayout->addWidget(mCloseButton);

    // Runs once here so that the default type's look applies before the first show.
    updateAppearance();
}

MessageBanner::~MessageBanner() = default;

QString MessageBanner::text() const
{
    return mTextLabel->text();
}

void MessageBanner::setText(const QString &text)
{
    mTextLabel->setText(text);
    // When the banner is hidden, no announcement is made now, because showEvent will make one
    // later.
    setAccessibleDescription(text);
    // A new message in a banner already shown is as urgent as a banner that appears.
    if (isVisible())
        announce();
}

MessageBanner::MessageType MessageBanner::messageType() const
{
    return mMessageType;
}

void MessageBanner::setMessageType(MessageType type)
{
    // Setting the same type again skips rebuilding the palette and icon.
    if (mMessageType == type)
        return;
    mMessageType = type;
    updateAppearance();
}

bool MessageBanner::wordWrap() const
{
    return mTextLabel->wordWrap();
}

void MessageBanner::setWordWrap(bool wordWrap)
{
    mTextLabel->setWordWrap(wordWrap);
    // A wrapping label needs its height to follow the width it is given.
    setSizePolicy(QSizePolicy::Preferred, wordWrap ? QSizePolicy::Minimum : QSizePolicy::Fixed);
    updateGeometry();
}

bool MessageBanner::isCloseButtonVisible() const
{
    // isHidden() reports the button's own setting, so the answer holds while the banner itself is
    // hidden, where isVisible() would say false.
    return !mCloseButton->isHidden();
}

void MessageBanner::setCloseButtonVisible(bool visible)
{
    mCloseButton->setVisible(visible);
}

void MessageBanner::showEvent(QShowEvent *event)
{
    QFrame::showEvent(event);
    // Every show announces again, so a banner closed and shown later is read anew.
    announce();
}

void MessageBanner::announce()
{
    // There is nothing to read when no assistive technology is listening or the text is empty.
    if (!QAccessible::isActive() || text().isEmpty())
        return;
    QAccessibleEvent event(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

void MessageBanner::actionEvent(QActionEvent *event)
{
    QAction *action = event->action();
    switch (event->type()) {
    case QEvent::ActionAdded:
        addActionButton(action, event->before());
        break;
    case QEvent::ActionRemoved:
        removeActionButton(action);
        break;
    case QEvent::ActionChanged:
        // The tool button follows its action's text, icon and enabled state, not its visibility.
        if (QToolButton *button = mActionButtons.value(action))
            button->setVisible(action->isVisible());
        break;
    default:
        break;
    }
    QFrame::actionEvent(event);
}

void MessageBanner::addActionButton(QAction *action, QAction *before)
{
    auto *button = new QToolButton(this);
    button->setDefaultAction(action);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setVisible(action->isVisible());

    // By default the new button goes just before the close button; a known before action puts it
    // in front of that action's button instead.
    int index = mLayout->indexOf(mCloseButton);
    if (QToolButton *beforeButton = mActionButtons.value(before))
        index = mLayout->indexOf(beforeButton);
    mLayout->insertWidget(index, button);
    mActionButtons.insert(action, button);
}

void MessageBanner::removeActionButton(QAction *action)
{
    QToolButton *button = mActionButtons.take(action);
    if (!button)
        return;
    // Deleted at once so that no stale button lingers among the children; QAbstractButton
    // guards its click against being deleted by the action it triggers.
    delete button;
}

void MessageBanner::updateAppearance()
{
    const TypeLook look = lookOf(mMessageType);

    // Starts from the application palette rather than the current one, so switching types never
    // compounds the tints.
    QPalette tinted = QApplication::palette(this);
    tinted.setColor(QPalette::Window, mixed(tinted.color(QPalette::Window), look.colour, 0.25));
    setPalette(tinted);

    // The icon is sized like toolbar icons and rendered at the widget's pixel ratio so it stays
    // sharp on scaled screens.
    const int extent = style()->pixelMetric(QStyle::PM_ToolBarIconSize, nullptr, this);
    const QIcon icon = QIcon::fromTheme(look.iconName, style()->standardIcon(look.fallbackIcon, nullptr, this));
    mIconLabel->setPixmap(icon.pixmap(QSize(extent, extent), devicePixelRatioF()));
}
} // namespace HostKit
