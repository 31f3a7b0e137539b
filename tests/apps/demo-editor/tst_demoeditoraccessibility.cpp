/*
 * Exercises the demo editor's accessibility with a PulseAudio server that is started once for the
 * whole run and a fake helper environment that is rebuilt for each test. Most tests start an
 * editor window whose helper replies come from a scripted scenario, trigger actions, and check
 * what a screen reader would get: roles, names, label relations and descriptions. An accessibility
 * event recorder checks that state changes are announced and that a failure raises exactly one
 * alert. The remaining tests look at menu mnemonics in English and German, and walk the dictation
 * settings dialog with keys alone until the chosen values are saved.
 */
#include "accessibilityrecorder.h"
#include "dictationsettings.h"
#include "dictationsettingsdialog.h"
#include "editortestsupport.h"
#include "editorwindow.h"
#include "fakehelperenvironment.h"
#include "pulseaudioserver.h"

#include <messagebanner.h>
#include <whisperspeechtotextutils.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTextEdit>
#include <QToolBar>

#include <clocale>
#include <memory>

using namespace Qt::Literals::StringLiterals;
using namespace EditorTestSupport;

// The editor as a screen reader and a keyboard meet it: what each control is called, what
// the window announces as dictation and reading start and fail, and the menus and the
// dictation settings used by keys alone.
class tst_DemoEditorAccessibility : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void controlsHaveNamesAndRoles_data();
    void controlsHaveNamesAndRoles();
    void speechStateIsAnnounced_data();
    void speechStateIsAnnounced();
    void failureIsAnnounced_data();
    void failureIsAnnounced();
    void menusHaveDistinctMnemonics_data();
    void menusHaveDistinctMnemonics();
    void settingsDialogByKeyboard();

private:
    // Shared by every test: initTestCase starts it once and it is never restarted.
    PulseAudioServer mAudioServer;
    // Replaced in init and dropped in cleanup, so no helper state carries over from one test to
    // the next.
    std::unique_ptr<FakeHelperEnvironment> mEnvironment;
};

namespace
{
// Scripted helper replies: on "audio" a partial frame, on "stop" a final frame and an end frame.
// The text has no outer braces, so it can be joined with a comma to other command fragments before
// it is passed to scenario.
const QByteArray dictationCommands = R"("audio":[{"frame":{"type":"partial","id":"$id","text":"hello"}}],)"
                                     R"("stop":[{"frame":{"type":"final","id":"$id","text":"hello"}},{"frame":{"type":"end","id":"$id"}}])";

// Long enough to be still reading when the test looks.
const QByteArray sayCommand = R"("say":[{"frame":{"type":"format","id":"$id","sampleRate":24000,"channels":1,"sampleFormat":"int16"}},)"
                              R"({"audio":{"id":"$id","seconds":10.0,"chunkBytes":4800}},{"frame":{"type":"end","id":"$id"}}])";

// Callers dereference the result directly, so every object passed here must have an accessible
// interface.
QAccessibleInterface *accessible(QObject *object)
{
    return QAccessible::queryAccessibleInterface(object);
}

QString labelOf(QObject *object)
{
    // Gives a text only when there is exactly one Label relation; none or several give an empty
    // string, which matches the empty expected label of unlabelled rows.
    const auto labels = accessible(object)->relations(QAccessible::Label);
    return labels.size() == 1 ? labels.constFirst().first->text(QAccessible::Name) : QString();
}

QWidget *toolButton(EditorWindow *window, const QString &action)
{
    // Tool bar entries are actions, not widgets, so the button that shows an action is looked up
    // through the speechToolBar tool bar.
    return window->findChild<QToolBar *>(u"speechToolBar"_s)->widgetForAction(child<QAction>(window, action));
}

QString stateStatus(EditorWindow *window)
{
    // The status lives in the label's Description, while its Name stays fixed at "Speech state".
    return accessible(child<QLabel>(window, u"stateLabel"_s))->text(QAccessible::Description);
}
} // namespace

void tst_DemoEditorAccessibility::initTestCase()
{
    // Every test needs the sound server; if it fails to start, its error string is printed and the
    // whole run stops here.
    QVERIFY2(mAudioServer.start(), qPrintable(mAudioServer.errorString()));
    QVERIFY(mAudioServer.addLoopbackMicrophone());
    QVERIFY(mAudioServer.runAtSoundCardLatency());
}

void tst_DemoEditorAccessibility::init()
{
    // A new environment for each test, checked as valid before the test body runs.
    mEnvironment = std::make_unique<FakeHelperEnvironment>();
    QVERIFY(mEnvironment->isValid());
}

void tst_DemoEditorAccessibility::cleanup()
{
    mEnvironment.reset();
}

void tst_DemoEditorAccessibility::controlsHaveNamesAndRoles_data()
{
    QTest::addColumn<QString>("object");
    // Set for a tool button: the object is the action it shows.
    QTest::addColumn<bool>("action");
    QTest::addColumn<QAccessible::Role>("role");
    QTest::addColumn<QString>("name");
    // The text of the label next to it; empty when none is, and a description has to say
    // what the control is for.
    QTest::addColumn<QString>("label");

    // Rows with an empty label must still carry a description; the test checks this at the end.
    QTest::newRow("text") << u"editor"_s << false << QAccessible::EditableText << u"Document"_s << QString();
    QTest::newRow("state") << u"stateLabel"_s << false << QAccessible::StaticText << u"Speech state"_s << QString();
    QTest::newRow("rate") << u"rateSlider"_s << false << QAccessible::Slider << u"Speaking rate"_s << u"Rate"_s;
    QTest::newRow("volume") << u"volumeSlider"_s << false << QAccessible::Slider << u"Reading volume"_s << u"Volume"_s;
    QTest::newRow("dictate") << u"dictateAction"_s << true << QAccessible::CheckBox << u"Dictate"_s << QString();
    QTest::newRow("read aloud") << u"readAloudAction"_s << true << QAccessible::Button << u"Read Aloud"_s << QString();
    QTest::newRow("pause") << u"pauseAction"_s << true << QAccessible::CheckBox << u"Pause"_s << QString();
    QTest::newRow("stop") << u"stopAction"_s << true << QAccessible::Button << u"Stop"_s << QString();
    QTest::newRow("previous") << u"previousSentenceAction"_s << true << QAccessible::Button << u"Previous"_s << QString();
    QTest::newRow("next") << u"nextSentenceAction"_s << true << QAccessible::Button << u"Next"_s << QString();
}

void tst_DemoEditorAccessibility::controlsHaveNamesAndRoles()
{
    QFETCH(QString, object);
    QFETCH(bool, action);
    QFETCH(QAccessible::Role, role);
    QFETCH(QString, name);
    QFETCH(QString, label);

    EditorWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Action rows are checked on the tool button that shows the action, and other rows on the
    // named widget itself.
    QWidget *widget = action ? toolButton(&window, object) : child<QWidget>(&window, object);
    QVERIFY(widget);
    QAccessibleInterface *interface = accessible(widget);
    QCOMPARE(interface->role(), role);
    QCOMPARE(interface->text(QAccessible::Name), name);
    QCOMPARE(labelOf(widget), label);
    // A control without a label next to it must say through its description what it is for.
    if (label.isEmpty())
        QVERIFY(!interface->text(QAccessible::Description).isEmpty());
}

void tst_DemoEditorAccessibility::speechStateIsAnnounced_data()
{
    QTest::addColumn<QString>("startAction");
    QTest::addColumn<QString>("endAction");
    QTest::addColumn<QString>("status");

    // Dictation is started and ended by the same checkable action, while reading is ended by the
    // separate Stop action.
    QTest::newRow("dictation") << u"dictateAction"_s << u"dictateAction"_s << u"● Listening"_s;
    QTest::newRow("read aloud") << u"readAloudAction"_s << u"stopAction"_s << u"Reading aloud"_s;
}

void tst_DemoEditorAccessibility::speechStateIsAnnounced()
{
    QFETCH(QString, startAction);
    QFETCH(QString, endAction);
    QFETCH(QString, status);

    // Both command fragments are joined, so one scenario serves either row.
    auto window = startEditor(mEnvironment.get(), scenario(dictationCommands + ',' + sayCommand));
    QVERIFY(window);
    window->editor()->setPlainText(u"Some text to read."_s);
    auto label = child<QLabel>(window.get(), u"stateLabel"_s);
    QCOMPARE(stateStatus(window.get()), u"Idle"_s);

    AccessibilityRecorder recorder;
    child<QAction>(window.get(), startAction)->trigger();
    // Polls until the status matches or the helper timeout runs out.
    QTRY_COMPARE_WITH_TIMEOUT(stateStatus(window.get()), status, HelperTimeoutMs);
    QVERIFY(recorder.hasEvent(label, QAccessible::DescriptionChanged));
    // The name stays what the label is; only its status moves.
    QCOMPARE(accessible(label)->text(QAccessible::Name), u"Speech state"_s);

    // Drops the events recorded while starting, so the checks below see only what ending the
    // action caused.
    recorder.clear();
    child<QAction>(window.get(), endAction)->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(stateStatus(window.get()), u"Idle"_s, HelperTimeoutMs);
    QVERIFY(recorder.hasEvent(label, QAccessible::DescriptionChanged));
    // A state reached as planned is no alarm.
    QVERIFY(!recorder.hasEvent(label, QAccessible::Alert));
}

void tst_DemoEditorAccessibility::failureIsAnnounced_data()
{
    QTest::addColumn<QByteArray>("startup");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("status");

    // Dictation row: the helper reports that it is unavailable, and the expected status is the
    // failure prefix followed by the message. Read-aloud row: the helper is ready, but "say"
    // answers with an error frame, whose message ends the expected status.
    QTest::newRow("dictation") << QByteArray(R"([{"frame":{"type":"ready","available":false,"missing":["faster-whisper"]}}])")
                               << u"dictateAction"_s << u"Dictation failed: Whisper is not installed. Missing: faster-whisper"_s;
    QTest::newRow("read aloud") << QByteArray(R"([{"frame":{"type":"ready","available":true}}])") << u"readAloudAction"_s
                                << u"Read-aloud failed: Kokoro was unable to synthesize the text: voice file is damaged"_s;
}

void tst_DemoEditorAccessibility::failureIsAnnounced()
{
    QFETCH(QByteArray, startup);
    QFETCH(QString, action);
    QFETCH(QString, status);

    // "say" is scripted to fail, and "stop" still ends dictation, so each row fails only in the
    // way its startup and action choose.
    auto window = startEditor(
        mEnvironment.get(),
        scenario(dictationCommands + R"(,"say":[{"frame":{"type":"error","id":"$id","message":"voice file is damaged"}}])", startup));
    QVERIFY(window);
    window->editor()->setPlainText(u"Some text."_s);
    auto errorBanner = child<HostKit::MessageBanner>(window.get(), u"errorBanner"_s);

    AccessibilityRecorder recorder;
    child<QAction>(window.get(), action)->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(errorBanner->isVisible(), HelperTimeoutMs);
    // The banner with the message raises the alarm, and the state says what failed; once,
    // so that a reader does not speak the message twice.
    QCOMPARE(recorder.eventsOf(errorBanner, QAccessible::Alert).size(), 1);
    QCOMPARE(stateStatus(window.get()), status);
    // The state label changes its status but must not raise a second alert.
    QVERIFY(!recorder.hasEvent(child<QLabel>(window.get(), u"stateLabel"_s), QAccessible::Alert));
}

void tst_DemoEditorAccessibility::menusHaveDistinctMnemonics_data()
{
    QTest::addColumn<QByteArray>("locale");
    // "C" gives the untranslated English texts; de_DE.UTF-8 loads the German translations.
    QTest::newRow("English") << QByteArray("C");
    QTest::newRow("German") << QByteArray("de_DE.UTF-8");
}

void tst_DemoEditorAccessibility::menusHaveDistinctMnemonics()
{
    QFETCH(QByteArray, locale);
    // gettext reads the language as the locale is set.
    qputenv("LANGUAGE", locale.left(2));
    // setlocale returns null when the locale is not installed. LANGUAGE is undone here because the
    // guard below does not exist yet.
    if (!std::setlocale(LC_ALL, locale.constData())) {
        qunsetenv("LANGUAGE");
        QSKIP("The locale is not installed (scripts/install-dependencies generates it)");
    }
    // Runs on every way out, a failed check included, so later tests run in the C locale again.
    auto restore = qScopeGuard([] {
        std::setlocale(LC_ALL, "C");
        qunsetenv("LANGUAGE");
    });

    EditorWindow window;
    QList<QMenu *> menus;
    const auto topLevel = window.menuBar()->actions();
    QSet<QKeySequence> barMnemonics;
    for (QAction *action : topLevel) {
        const QKeySequence mnemonic = QKeySequence::mnemonic(action->text());
        // Each menu bar title needs its own mnemonic, distinct across the whole bar; the failure
        // message names the offending title.
        QVERIFY2(!mnemonic.isEmpty() && !barMnemonics.contains(mnemonic), qPrintable(action->text()));
        barMnemonics.insert(mnemonic);
        menus.append(action->menu());
    }
    // The voice menu's own entries, languages and voice names, are too many for letters: the
    // arrow keys find them.
    for (QMenu *menu : std::as_const(menus)) {
        QSet<QKeySequence> mnemonics;
        const auto actions = menu->actions();
        for (QAction *action : actions) {
            if (action->isSeparator())
                continue;
            const QKeySequence mnemonic = QKeySequence::mnemonic(action->text());
            QVERIFY2(!mnemonic.isEmpty(), qPrintable(action->text()));
            // Duplicates are only looked for within one menu, because the set is rebuilt for each
            // menu; the same letter may appear in different menus.
            QVERIFY2(!mnemonics.contains(mnemonic), qPrintable(menu->title() + u": "_s + action->text()));
            mnemonics.insert(mnemonic);
        }
    }
    // Without this check the German row could pass on English texts if the translation failed to
    // load.
    if (QByteArray(QTest::currentDataTag()) == "German")
        QCOMPARE(child<QAction>(&window, u"stopAction"_s)->text(), u"S&topp"_s);
}

void tst_DemoEditorAccessibility::settingsDialogByKeyboard()
{
    // Empty saved values, so the language and device saved after Return come only from the key
    // presses below.
    WhisperSpeechToTextUtils::saveLanguage(QString());
    WhisperSpeechToTextUtils::saveDevice(QString());
    DictationSettingsDialog dialog;
    dialog.show();
    dialog.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    auto model = child<QComboBox>(&dialog, u"modelComboBox"_s);
    model->setFocus();
    QTRY_VERIFY(model->hasFocus());

    // The expected Tab order runs from the model combo box down to the Cancel button.
    QCOMPARE(tabOrder(),
             (QStringList{u"modelComboBox"_s, u"languageComboBox"_s, u"computeTypeComboBox"_s, u"deviceComboBox"_s, u"vocabularyEdit"_s,
                          u"endAfterSilenceSpinBox"_s, u"spokenCommandsCheckBox"_s, u"pushToTalkKeyEdit"_s, u"okButton"_s,
                          u"cancelButton"_s}));
    QCOMPARE(labelOf(model), u"Model:"_s);
    QCOMPARE(labelOf(child<QComboBox>(&dialog, u"languageComboBox"_s)), u"Language:"_s);
    QCOMPARE(labelOf(child<QComboBox>(&dialog, u"computeTypeComboBox"_s)), u"Compute type:"_s);
    QCOMPARE(labelOf(child<QComboBox>(&dialog, u"deviceComboBox"_s)), u"Device:"_s);
    QCOMPARE(labelOf(child<QWidget>(&dialog, u"vocabularyEdit"_s)), u"Vocabulary:"_s);
    QCOMPARE(labelOf(child<QWidget>(&dialog, u"endAfterSilenceSpinBox"_s)), u"End after silence:"_s);
    QCOMPARE(labelOf(child<QWidget>(&dialog, u"pushToTalkKeyEdit"_s)), u"Push-to-talk key:"_s);

    // The buttons have mnemonics only where the platform's theme gives them some.
    QStringList texts;
    const auto labels = dialog.findChildren<QLabel *>();
    for (const QLabel *label : labels)
        texts.append(label->text());
    const auto buttons = dialog.findChildren<QPushButton *>();
    for (const QPushButton *button : buttons)
        texts.append(button->text());
    QList<QKeySequence> mnemonics;
    for (const QString &text : std::as_const(texts)) {
        const QKeySequence mnemonic = QKeySequence::mnemonic(text);
        // A text without a mnemonic passes and may repeat; only a non-empty mnemonic must be
        // unique among labels and buttons.
        QVERIFY2(mnemonic.isEmpty() || !mnemonics.contains(mnemonic), qPrintable(text));
        mnemonics.append(mnemonic);
    }

    // A field's mnemonic reaches it, the arrows choose, Return keeps the choice.
    QTest::keyClick(&dialog, Qt::Key_L, Qt::AltModifier);
    QCOMPARE(QApplication::focusWidget(), child<QComboBox>(&dialog, u"languageComboBox"_s));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    // Alt+D moves on to the device combo box, where one Down picks "cpu"; Return then accepts the
    // dialog, which saves both values.
    QTest::keyClick(&dialog, Qt::Key_D, Qt::AltModifier);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(WhisperSpeechToTextUtils::loadLanguage(), u"ar"_s);
    QCOMPARE(WhisperSpeechToTextUtils::loadDevice(), u"cpu"_s);
    // Tabbing through the key field moved on without taking Tab as the key.
    QCOMPARE(DictationSettings::loadPushToTalkKey(), DictationSettings::defaultPushToTalkKey());
}

// Builds the application object the widget tests need and runs every slot in order.
QTEST_MAIN(tst_DemoEditorAccessibility)
#include "tst_demoeditoraccessibility.moc"
