/*
 * Tests HostKit::MessageBanner, a widget that shows a message label, an icon label, a close button
 * and one tool button per added QAction. The helpers in the anonymous namespace find child widgets
 * by default action or object name and read the button order from the layout, so the tests check
 * only what those widgets show. initTestCase() points HOME at an empty temporary folder and unsets
 * XDG_CONFIG_HOME, so nothing from the real home folder is read. Accessibility events are counted
 * with AccessibilityRecorder.
 */
#include "accessibilityrecorder.h"
#include "messagebanner.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <memory>

using namespace Qt::StringLiterals;

using HostKit::MessageBanner;

namespace
{
// Returns the first tool button whose default action is the given one, or nullptr when it has
// none, for example after removal. The close button is excluded by its object name.
QToolButton *buttonFor(const MessageBanner &banner, const QAction *action)
{
    const auto buttons = banner.findChildren<QToolButton *>();
    for (QToolButton *button : buttons) {
        if (button->defaultAction() == action && button->objectName() != u"closeButton")
            return button;
    }
    return nullptr;
}

// The actions of the banner's buttons in the order the layout shows them.
QList<QAction *> buttonOrder(const MessageBanner &banner)
{
    QList<QAction *> order;
    // Layout order is used, not the order in which children were created, because insertAction()
    // places a button between others. Items that are not tool buttons, or have no default action,
    // are skipped.
    for (int i = 0; i < banner.layout()->count(); ++i) {
        auto *button = qobject_cast<QToolButton *>(banner.layout()->itemAt(i)->widget());
        if (button && button->defaultAction())
            order.append(button->defaultAction());
    }
    return order;
}

QToolButton *closeButton(const MessageBanner &banner)
{
    // Returns nullptr if no child has that object name.
    return banner.findChild<QToolButton *>(u"closeButton"_s);
}

QLabel *messageLabel(const MessageBanner &banner)
{
    return banner.findChild<QLabel *>(u"messageLabel"_s);
}
} // namespace

class TestMessageBanner : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void actionsBecomeButtons();
    void buttonsFollowTheirAction();
    void removingActions_data();
    void removingActions();
    void closeButtonCloses();
    void closeButtonVisibility();
    void properties();
    void eachTypeLooksDifferent();
    void messagesReachAScreenReader();

private:
    QTemporaryDir mHome;
};

void TestMessageBanner::initTestCase()
{
    QVERIFY(mHome.isValid());
    qputenv("HOME", QFile::encodeName(mHome.path()));
    qunsetenv("XDG_CONFIG_HOME");
}

void TestMessageBanner::actionsBecomeButtons()
{
    MessageBanner banner(u"Something happened"_s);
    QAction first(u"First"_s);
    QAction second(u"Second"_s);
    QAction third(u"Third"_s);
    banner.addAction(&first);
    banner.addAction(&second);
    // Inserting before second gives the order first, third, second.
    banner.insertAction(&second, &third);
    banner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&banner));

    QCOMPARE(buttonOrder(banner), (QList<QAction *>{&first, &third, &second}));
    // Action buttons come before the close button in the layout.
    QVERIFY(banner.layout()->indexOf(buttonFor(banner, &second)) < banner.layout()->indexOf(closeButton(banner)));

    QSignalSpy firstSpy(&first, &QAction::triggered);
    QSignalSpy secondSpy(&second, &QAction::triggered);
    QToolButton *button = buttonFor(banner, &second);
    QVERIFY(button);
    QVERIFY(button->isVisible());
    QCOMPARE(button->text(), u"Second"_s);
    // A click triggers only that button's action.
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(secondSpy.count(), 1);
    QCOMPARE(firstSpy.count(), 0);
}

void TestMessageBanner::buttonsFollowTheirAction()
{
    MessageBanner banner;
    QAction action(u"Install"_s);
    banner.addAction(&action);
    banner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&banner));
    QToolButton *button = buttonFor(banner, &action);
    QVERIFY(button);

    // The button follows changes to the action's text, enabled state and visibility while it is
    // shown.
    action.setText(u"Reinstall"_s);
    QCOMPARE(button->text(), u"Reinstall"_s);

    action.setEnabled(false);
    QVERIFY(!button->isEnabled());
    action.setEnabled(true);
    QVERIFY(button->isEnabled());

    action.setVisible(false);
    QVERIFY(!button->isVisible());
    action.setVisible(true);
    QVERIFY(button->isVisible());

    // An action hidden before it is added gets a hidden button.
    QAction hidden(u"Hidden"_s);
    hidden.setVisible(false);
    banner.addAction(&hidden);
    QVERIFY(buttonFor(banner, &hidden));
    QVERIFY(!buttonFor(banner, &hidden)->isVisible());
}

void TestMessageBanner::removingActions_data()
{
    QTest::addColumn<QString>("how");

    QTest::newRow("removeAction") << u"remove"_s;
    QTest::newRow("action deleted") << u"delete"_s;
    QTest::newRow("removed by its own trigger") << u"trigger"_s;
    QTest::newRow("removed by its own trigger from the keyboard") << u"key"_s;
}

void TestMessageBanner::removingActions()
{
    QFETCH(QString, how);

    MessageBanner banner;
    QAction kept(u"Kept"_s);
    // Held in a unique_ptr so that the "delete" row can destroy the action while the banner still
    // lists it.
    auto removed = std::make_unique<QAction>(u"Removed"_s);
    banner.addAction(&kept);
    banner.addAction(removed.get());
    banner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&banner));

    // QPointer becomes null when the button is destroyed, so the check after removal proves the
    // button is gone, not just hidden.
    QPointer<QToolButton> button = buttonFor(banner, removed.get());
    QVERIFY(button);

    if (how == u"remove") {
        banner.removeAction(removed.get());
    } else if (how == u"delete") {
        removed.reset();
    } else {
        QSignalSpy triggered(removed.get(), &QAction::triggered);
        // The removal runs inside the handling of the button's own click or key press; the button
        // must still be gone afterwards and the other button still shown.
        connect(removed.get(), &QAction::triggered, &banner, [&banner, &removed] {
            banner.removeAction(removed.get());
        });
        if (how == u"key")
            QTest::keyClick(button, Qt::Key_Space);
        else
            QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(triggered.count(), 1);
    }

    QVERIFY(!button);
    QCOMPARE(buttonOrder(banner), QList<QAction *>{&kept});
    QVERIFY(buttonFor(banner, &kept)->isVisible());
    // In the "delete" row removed is null, so this check runs only for the rows where the action
    // still exists.
    if (removed)
        QVERIFY(!banner.actions().contains(removed.get()));
}

void TestMessageBanner::closeButtonCloses()
{
    QWidget window;
    // Parented to the window, so it is shown and destroyed with it.
    auto *banner = new MessageBanner(u"Done"_s, &window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(banner->isVisible());

    QSignalSpy closed(banner, &MessageBanner::closed);
    QToolButton *button = closeButton(*banner);
    QVERIFY(button);
    QVERIFY(!button->icon().isNull());
    QTest::mouseClick(button, Qt::LeftButton);

    // One click emits closed exactly once and hides the banner.
    QCOMPARE(closed.count(), 1);
    QVERIFY(!banner->isVisible());
}

void TestMessageBanner::closeButtonVisibility()
{
    // Asked before the banner is ever shown, as a host setting it up would.
    MessageBanner banner;
    // Visible by default. An unshown widget reports isVisible() false, so the getter must return
    // the stored setting, not ask the button.
    QVERIFY(banner.isCloseButtonVisible());
    banner.setCloseButtonVisible(false);
    QVERIFY(!banner.isCloseButtonVisible());

    banner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&banner));
    // The setting made before show() is applied to the button once shown.
    QVERIFY(!closeButton(banner)->isVisible());
    QVERIFY(!banner.isCloseButtonVisible());

    banner.setCloseButtonVisible(true);
    QVERIFY(closeButton(banner)->isVisible());
    QVERIFY(banner.isCloseButtonVisible());
}

void TestMessageBanner::properties()
{
    MessageBanner banner(u"First text"_s);
    QCOMPARE(banner.text(), u"First text"_s);
    QCOMPARE(messageLabel(banner)->text(), u"First text"_s);

    banner.setText(u"Second text, much longer than the first one"_s);
    QCOMPARE(banner.text(), u"Second text, much longer than the first one"_s);
    QCOMPARE(messageLabel(banner)->text(), banner.text());

    // Word wrap is off by default, and each setting is passed on to the message label.
    QVERIFY(!banner.wordWrap());
    banner.setWordWrap(true);
    QVERIFY(banner.wordWrap());
    QVERIFY(messageLabel(banner)->wordWrap());
    banner.setWordWrap(false);
    QVERIFY(!messageLabel(banner)->wordWrap());

    // New banners use the Information type.
    QCOMPARE(banner.messageType(), MessageBanner::Information);
    banner.setMessageType(MessageBanner::Error);
    QCOMPARE(banner.messageType(), MessageBanner::Error);
}

void TestMessageBanner::eachTypeLooksDifferent()
{
    const QList<MessageBanner::MessageType> types{MessageBanner::Positive, MessageBanner::Information, MessageBanner::Warning,
                                                  MessageBanner::Error};
    MessageBanner banner(u"Look"_s);
    // A fixed size makes pixel (1, 1) of the grabbed image fall inside the banner's own
    // background.
    banner.resize(300, 60);
    banner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&banner));

    QList<QRgb> backgrounds;
    QList<QImage> icons;
    for (const MessageBanner::MessageType type : types) {
        banner.setMessageType(type);
        // For each type, one background pixel and the icon label's pixmap are recorded.
        backgrounds.append(banner.grab().toImage().pixel(1, 1));
        icons.append(banner.findChild<QLabel *>(u"iconLabel"_s)->pixmap().toImage());
    }

    // Each background must differ from the plain window colour and from every other type's
    // background; each icon must be non-null and differ from every other. The indices in the
    // messages name the failing pair.
    const QRgb plain = QApplication::palette().color(QPalette::Window).rgb();
    for (qsizetype i = 0; i < types.size(); ++i) {
        QVERIFY2(backgrounds[i] != plain, qPrintable(QString::number(i)));
        QVERIFY(!icons[i].isNull());
        for (qsizetype j = i + 1; j < types.size(); ++j) {
            QVERIFY2(backgrounds[i] != backgrounds[j], qPrintable(u"%1 %2"_s.arg(i).arg(j)));
            QVERIFY2(icons[i] != icons[j], qPrintable(u"%1 %2"_s.arg(i).arg(j)));
        }
    }
}

void TestMessageBanner::messagesReachAScreenReader()
{
    QWidget window;
    auto banner = new HostKit::MessageBanner(&window);
    // Hidden before the window is shown, so it stays hidden while the window appears.
    banner->hide();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    AccessibilityRecorder recorder;

    // Text set on a hidden banner waits for it to be shown.
    banner->setText(u"Dictation is not set up."_s);
    QVERIFY(!recorder.hasEvent(banner, QAccessible::Alert));
    banner->show();
    // Showing the banner sends exactly one Alert for the text set while it was hidden.
    QCOMPARE(recorder.eventsOf(banner, QAccessible::Alert).size(), 1);
    QCOMPARE(QAccessible::queryAccessibleInterface(banner)->text(QAccessible::Description), u"Dictation is not set up."_s);

    // A new message in the banner already shown is an alert of its own.
    banner->setText(u"Cannot open the file."_s);
    // Setting new text on a shown banner adds a second Alert.
    QCOMPARE(recorder.eventsOf(banner, QAccessible::Alert).size(), 2);
    QCOMPARE(QAccessible::queryAccessibleInterface(banner)->text(QAccessible::Description), u"Cannot open the file."_s);

    auto close = banner->findChild<QToolButton *>(u"closeButton"_s);
    QAccessibleInterface *closeInterface = QAccessible::queryAccessibleInterface(close);
    QCOMPARE(closeInterface->role(), QAccessible::Button);
    QVERIFY(!closeInterface->text(QAccessible::Name).isEmpty());
    // The close button's accessible name is its tooltip and is not empty.
    QCOMPARE(closeInterface->text(QAccessible::Name), close->toolTip());
}

// Widgets need a QApplication, so this uses QTEST_MAIN rather than the GUI-less form.
QTEST_MAIN(TestMessageBanner)
#include "tst_messagebanner.moc"
