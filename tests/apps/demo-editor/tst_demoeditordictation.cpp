/*
 * Tests how dictation reaches the demo editor at two levels. DictationInserter is driven directly
 * on a bare QTextEdit, and a full EditorWindow is started against a FakeHelperEnvironment whose
 * scripted scenario answers the "start", "audio" and "stop" commands the window sends. init gives
 * every test a fresh environment and writes known dictation settings, so no test depends on what
 * an earlier one stored; cleanup destroys the environment again. Documents are written and read
 * back with '|' marking the cursor. The window's dictation state is read from its dictate action,
 * and the settings dialog is found and driven through its child object names.
 */
#include "dictationinserter.h"
#include "dictationsettings.h"
#include "dictationsettingsdialog.h"
#include "editortestsupport.h"
#include "editorwindow.h"
#include "fakehelperenvironment.h"
#include "pulseaudioserver.h"

#include <whisperspeechtotextutils.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QTextEdit>

#include <memory>

using namespace Qt::Literals::StringLiterals;
using namespace EditorTestSupport;

// Dictation as it lands in the editor: fitted to the cursor, "scratch that", one undo step per
// utterance, push-to-talk, and the settings for them.
class tst_DemoEditorDictation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void finalFitsTheCursor_data();
    void finalFitsTheCursor();
    void scratchThatRemovesTheLastDictation_data();
    void scratchThatRemovesTheLastDictation();
    void pushToTalkDictatesWhileHeld_data();
    void pushToTalkDictatesWhileHeld();
    void pushToTalkLeavesToggleDictationAlone();
    void pushToTalkKeyChangedInSettings();
    void helperEndingTheUtteranceFinishesDictation();
    void scratchThatByPushToTalk();
    void settingsDialogStoresTheDictationChoices();
    void languageSetTypedInSettings_data();
    void languageSetTypedInSettings();
    void settingsReachTheHelperAndItsLanguageTheText_data();
    void settingsReachTheHelperAndItsLanguageTheText();

private:
    // Started once in initTestCase and kept for the whole run, so every window the tests open has
    // the same loopback microphone to record from.
    PulseAudioServer mAudioServer;
    // Rebuilt in init and dropped in cleanup, so the commands that recordedCommands reports belong
    // only to the running test.
    std::unique_ptr<FakeHelperEnvironment> mEnvironment;
};

namespace
{
// The fake helper answers every "stop" with this final.
QByteArray finalOnStop(const QByteArray &text)
{
    // The text is spliced into the raw JSON unescaped, so it must not contain a double quote or a
    // backslash. The final frame and the end frame share the same "$id", so the end closes the
    // utterance that the final belongs to.
    return R"("stop":[{"frame":{"type":"final","id":"$id","text":")" + text + R"("}},{"frame":{"type":"end","id":"$id"}}])";
}

// text holds '|' where the cursor is; the editor gets the text without it.
void setTextWithCursor(QTextEdit *editor, const QString &text)
{
    // indexOf gives -1 when the text has no '|'; the cursor then goes to the end of the document.
    // For example, "It rained.|" gives 10, and the editor gets "It rained." with the cursor after
    // the period.
    const int cursorAt = int(text.indexOf(u'|'));
    // text is const, so the marker is removed from a copy.
    editor->setPlainText(QString(text).remove(u'|'));
    QTextCursor cursor = editor->textCursor();
    cursor.setPosition(cursorAt < 0 ? int(editor->toPlainText().size()) : cursorAt);
    editor->setTextCursor(cursor);
}

QString textWithCursor(const QTextEdit *editor)
{
    // Inverse of setTextWithCursor: the marker is inserted at the cursor's position, so a cursor
    // at 3 in "Hello" reads back as "Hel|lo".
    return editor->toPlainText().insert(editor->textCursor().position(), u'|');
}

Dictation::State dictationState(EditorWindow *window)
{
    // The window shows the state on its dictate action: checked while listening, disabled
    // while transcribing.
    auto dictate = child<QAction>(window, u"dictateAction"_s);
    // Checked is tested first, so a checked action reads as Listening whether or not it is also
    // enabled.
    if (dictate->isChecked())
        return Dictation::State::Listening;
    // Unchecked and enabled means Idle; unchecked and disabled means the window is waiting for the
    // final text.
    return dictate->isEnabled() ? Dictation::State::Idle : Dictation::State::Transcribing;
}

void sendAutoRepeat(QWidget *widget, Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    // X11 repeats a held key as release and press pairs, both marked as repeats.
    for (QEvent::Type type : {QEvent::KeyRelease, QEvent::KeyPress}) {
        // The last argument marks the event as an auto-repeat. The window must ignore such a
        // release instead of treating it as the push-to-talk key being let go.
        QKeyEvent event(type, key, modifiers, QString(), true);
        // sendEvent delivers the event synchronously, so the caller can check the state as soon as
        // this returns.
        QApplication::sendEvent(widget, &event);
    }
}
} // namespace

void tst_DemoEditorDictation::initTestCase()
{
    // A failure here aborts the whole run, since no test can record without the server.
    QVERIFY2(mAudioServer.start(), qPrintable(mAudioServer.errorString()));
    QVERIFY(mAudioServer.addLoopbackMicrophone());
}

void tst_DemoEditorDictation::init()
{
    // Each test starts with a new fake helper home, so stored settings and the command log start
    // out empty.
    mEnvironment = std::make_unique<FakeHelperEnvironment>();
    QVERIFY(mEnvironment->isValid());
    // Spoken commands are on, no vocabulary is set and the default push-to-talk key is used. The
    // tests that press F9 without storing a key rely on that default, which the settings dialog
    // test expects to be F9.
    DictationSettings::saveSpokenCommands(true);
    DictationSettings::saveHotwords({});
    DictationSettings::savePushToTalkKey(DictationSettings::defaultPushToTalkKey());
    // The window fits finals to the language it asked for.
    WhisperSpeechToTextUtils::saveLanguage(u"en"_s);
}

void tst_DemoEditorDictation::cleanup()
{
    // Destroying the environment before the next init keeps the command logs of different tests
    // apart.
    mEnvironment.reset();
}

void tst_DemoEditorDictation::finalFitsTheCursor_data()
{
    // The document, with its '|' cursor, as it stands before the final arrives.
    QTest::addColumn<QString>("document");
    // The raw text as recognised, with the leading space the helper puts before each utterance.
    QTest::addColumn<QString>("recognised");
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("spokenCommands");
    // Stored as hotwords. These words keep their own case wherever they are inserted.
    QTest::addColumn<QStringList>("vocabulary");
    QTest::addColumn<QString>("expected");

    // At the start of an empty document, the leading space is dropped and the first letter is
    // raised to a capital.
    QTest::newRow("empty document") << u""_s << u" hello there."_s << u"en"_s << true << QStringList() << u"Hello there.|"_s;
    QTest::newRow("after a period") << u"It rained.|"_s << u" and then it stopped."_s << u"en"_s << true << QStringList()
                                    << u"It rained. And then it stopped.|"_s;
    // Mid-sentence, "Yesterday." loses its capital and its period, and a space is added before the
    // text that follows. The cursor ends up after the inserted word.
    QTest::newRow("mid-sentence") << u"I met her | today."_s << u" Yesterday."_s << u"en"_s << true << QStringList()
                                  << u"I met her yesterday| today."_s;
    // "e.g." does not end a sentence, so "Apples." is lowered as it would be mid-sentence.
    QTest::newRow("after an abbreviation") << u"Bring fruit, e.g.|"_s << u" Apples."_s << u"en"_s << true << QStringList()
                                           << u"Bring fruit, e.g. apples.|"_s;
    // Directly after "(" no space goes in, and no period is kept before ")".
    QTest::newRow("inside a bracket") << u"See (|)"_s << u" Page two."_s << u"en"_s << true << QStringList() << u"See (page two|)"_s;
    QTest::newRow("after a line break") << u"Dear Anna,\n|"_s << u" thanks for the letter."_s << u"en"_s << true << QStringList()
                                        << u"Dear Anna,\nThanks for the letter.|"_s;
    // Inside a word, spaces go on both sides. " world" between "Hel" and "lo" gives "Hel world
    // lo", with the cursor before "lo".
    QTest::newRow("inside a word") << u"Hel|lo"_s << u" world"_s << u"en"_s << true << QStringList() << u"Hel world |lo"_s;
    // "comma" and "question mark" turn into punctuation that attaches to the word before it.
    QTest::newRow("spoken punctuation") << u"Hello|"_s << u" comma how are you question mark"_s << u"en"_s << true << QStringList()
                                        << u"Hello, how are you?|"_s;
    QTest::newRow("spoken commands off") << u"Hello|"_s << u" comma how are you"_s << u"en"_s << false << QStringList()
                                         << u"Hello comma how are you|"_s;
    // "New paragraph." turns into two line breaks, and the sentence after it starts with a
    // capital.
    QTest::newRow("new paragraph") << u"The end.|"_s << u" New paragraph. Next part."_s << u"en"_s << true << QStringList()
                                   << u"The end.\n\nNext part.|"_s;
    QTest::newRow("vocabulary keeps its capital") << u"We asked |"_s << u" Earlobe."_s << u"en"_s << true << QStringList{u"Earlobe"_s}
                                                  << u"We asked Earlobe.|"_s;
    // With language "de", a noun keeps its capital mid-sentence, where English text would be
    // lowered.
    QTest::newRow("German noun mid-sentence") << u"Das ist ein |"_s << u" Haus."_s << u"de"_s << true << QStringList()
                                              << u"Das ist ein Haus.|"_s;
    QTest::newRow("German command") << u"Hallo|"_s << u" Komma wie geht es?"_s << u"de"_s << true << QStringList()
                                    << u"Hallo, wie geht es?|"_s;
}

void tst_DemoEditorDictation::finalFitsTheCursor()
{
    QFETCH(QString, document);
    QFETCH(QString, recognised);
    QFETCH(QString, language);
    QFETCH(bool, spokenCommands);
    QFETCH(QStringList, vocabulary);
    QFETCH(QString, expected);

    DictationSettings::saveSpokenCommands(spokenCommands);
    DictationSettings::saveHotwords(vocabulary);
    QTextEdit editor;
    DictationInserter inserter(&editor);
    setTextWithCursor(&editor, document);
    // A partial of the first four characters is shown first, so insertFinal must replace it rather
    // than add to it.
    inserter.showPartial(recognised.left(4));
    inserter.insertFinal(recognised, language);
    QCOMPARE(textWithCursor(&editor), expected);

    // One step in the undo history, whatever it held.
    editor.undo();
    // A single undo must bring back the document as it was, partial and final together. The cursor
    // position is ignored here.
    QCOMPARE(textWithCursor(&editor).remove(u'|'), QString(document).remove(u'|'));
}

void tst_DemoEditorDictation::scratchThatRemovesTheLastDictation_data()
{
    // Steps: "say:<recognised English>", "sag:<recognised German>", "type:<keys>", "cursor:<position>",
    // "undo" (Ctrl+Z).
    QTest::addColumn<QStringList>("steps");
    // The document with its cursor after all the steps, starting from "Dear Anna,|".
    QTest::addColumn<QString>("expected");
    // Whether the inserter emitted statusMessage, which it does when it refuses a "scratch that".
    QTest::addColumn<bool>("refused");

    // The dictated " hello world" is removed along with the space that was put before it.
    QTest::newRow("only it") << QStringList{u"say:hello world"_s, u"say:scratch that"_s} << u"Dear Anna,|"_s << false;
    QTest::newRow("words after it go in its place")
        << QStringList{u"say:hello world"_s, u"say:Scratch that. Good morning."_s} << u"Dear Anna, good morning.|"_s << false;
    QTest::newRow("German") << QStringList{u"sag:hallo Welt"_s, u"sag:Streich das."_s} << u"Dear Anna,|"_s << false;
    QTest::newRow("typed after it stays") << QStringList{u"say:hello world"_s, u"type: Typed."_s, u"say:scratch that"_s}
                                          << u"Dear Anna, Typed.|"_s << false;
    // "So " typed at the start shifts the dictated text by three characters, yet "scratch that"
    // still finds it, and the cursor stays after "So ".
    QTest::newRow("typed before it stays")
        << QStringList{u"say:hello world"_s, u"cursor:0"_s, u"type:So "_s, u"say:scratch that"_s} << u"So |Dear Anna,"_s << false;
    // Only the most recent dictation is remembered: the first scratch removes "two", and the
    // second is refused.
    QTest::newRow("only the last one") << QStringList{u"say:one"_s, u"say:two"_s, u"say:scratch that"_s, u"say:scratch that"_s}
                                       << u"Dear Anna, one|"_s << true;
    QTest::newRow("edited inside: left alone")
        << QStringList{u"say:hello world"_s, u"cursor:17"_s, u"type:X"_s, u"say:scratch that"_s} << u"Dear Anna, hello X|world"_s << true;
    // The dictation was undone with Ctrl+Z, so nothing is left to scratch. The typed text stays.
    QTest::newRow("undone by the user") << QStringList{u"type: Typed"_s, u"say:hello world"_s, u"undo"_s, u"say:scratch that"_s}
                                        << u"Dear Anna, Typed|"_s << true;
    QTest::newRow("a scratch is undone in one step")
        << QStringList{u"say:hello world"_s, u"say:scratch that good morning"_s, u"undo"_s} << u"Dear Anna, hello world|"_s << false;
}

void tst_DemoEditorDictation::scratchThatRemovesTheLastDictation()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, expected);
    QFETCH(bool, refused);

    QTextEdit editor;
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    DictationInserter inserter(&editor);
    // Any emission counts as a refusal, whatever its text.
    QSignalSpy messages(&inserter, &DictationInserter::statusMessage);
    setTextWithCursor(&editor, u"Dear Anna,|"_s);
    for (const QString &step : std::as_const(steps)) {
        // Everything after the first colon is kept, so a step's argument may itself contain
        // colons.
        const QString argument = step.section(u':', 1);
        if (step.startsWith("say:"_L1)) {
            inserter.insertFinal(argument, u"en"_s);
        } else if (step.startsWith("sag:"_L1)) {
            inserter.insertFinal(argument, u"de"_s);
        } else if (step.startsWith("type:"_L1)) {
            QTest::keyClicks(&editor, argument);
        } else if (step.startsWith("cursor:"_L1)) {
            QTextCursor cursor = editor.textCursor();
            cursor.setPosition(argument.toInt());
            editor.setTextCursor(cursor);
        } else {
            // Any step not matched above is "undo".
            QTest::keyClick(&editor, Qt::Key_Z, Qt::ControlModifier);
        }
    }
    QCOMPARE(textWithCursor(&editor), expected);
    QCOMPARE(!messages.isEmpty(), refused);
}

void tst_DemoEditorDictation::pushToTalkDictatesWhileHeld_data()
{
    // Only the first key combination of the sequence is pressed and held.
    QTest::addColumn<QKeySequence>("key");
    // How the hold ends.
    QTest::addColumn<Qt::Key>("releasedKey");
    QTest::addColumn<Qt::KeyboardModifiers>("releasedModifiers");
    // When true, the hold ends because another window becomes active instead of because a key is
    // released; the released key and modifiers are then unused.
    QTest::addColumn<bool>("focusLost");

    QTest::newRow("F9 let go") << QKeySequence(Qt::Key_F9) << Qt::Key_F9 << Qt::KeyboardModifiers() << false;
    QTest::newRow("Ctrl+Space, Space let go") << QKeySequence(Qt::CTRL | Qt::Key_Space) << Qt::Key_Space
                                              << Qt::KeyboardModifiers(Qt::ControlModifier) << false;
    // Letting go of the modifier before the key also ends the hold.
    QTest::newRow("Ctrl+Space, Ctrl let go first")
        << QKeySequence(Qt::CTRL | Qt::Key_Space) << Qt::Key_Control << Qt::KeyboardModifiers(Qt::ControlModifier) << false;
    QTest::newRow("window loses the keyboard") << QKeySequence(Qt::Key_F9) << Qt::Key_unknown << Qt::KeyboardModifiers() << true;
}

void tst_DemoEditorDictation::pushToTalkDictatesWhileHeld()
{
    QFETCH(QKeySequence, key);
    QFETCH(Qt::Key, releasedKey);
    QFETCH(Qt::KeyboardModifiers, releasedModifiers);
    QFETCH(bool, focusLost);

    DictationSettings::savePushToTalkKey(key);
    auto window = startEditor(mEnvironment.get(), scenario(finalOnStop(" Hello world.")));
    QVERIFY(window);
    QTextEdit *editor = window->editor();
    setTextWithCursor(editor, u"Dear Anna,|"_s);

    // The key and its modifiers are pressed together as one event, e.g. Space with
    // ControlModifier.
    const Qt::Key pressedKey = key[0].key();
    const Qt::KeyboardModifiers modifiers = key[0].keyboardModifiers();
    // The press alone starts listening; no release has been sent yet.
    QTest::keyPress(editor, pressedKey, modifiers);
    QCOMPARE(dictationState(window.get()), Dictation::State::Listening);
    // Two auto-repeat pairs, each containing a release, must leave the dictation running and must
    // not start a second one.
    sendAutoRepeat(editor, pressedKey, modifiers);
    sendAutoRepeat(editor, pressedKey, modifiers);
    QCOMPARE(dictationState(window.get()), Dictation::State::Listening);
    // The held key typed nothing.
    QCOMPARE(editor->toPlainText(), u"Dear Anna,"_s);

    if (focusLost) {
        // Activating a second top-level window takes the keyboard from the editor window. The
        // widget is destroyed when this branch ends.
        QWidget other;
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
    } else {
        QTest::keyRelease(editor, releasedKey, releasedModifiers);
    }
    // The scenario answers "stop" with " Hello world.", which is fitted after "Dear Anna," with a
    // space and a lowered first letter.
    QTRY_COMPARE_WITH_TIMEOUT(editor->toPlainText(), u"Dear Anna, hello world."_s, HelperTimeoutMs);
    QTRY_COMPARE(dictationState(window.get()), Dictation::State::Idle);
    // Exactly one start and one stop, so neither the repeats nor the end of the hold started a
    // second dictation.
    QCOMPARE(recordedCommands(mEnvironment.get(), u"start"_s).size(), 1);
    QCOMPARE(recordedCommands(mEnvironment.get(), u"stop"_s).size(), 1);
    // The key letting go later, or alone, starts nothing.
    QTest::keyRelease(editor, pressedKey, modifiers);
    QCOMPARE(dictationState(window.get()), Dictation::State::Idle);
}

// Ctrl+D toggles dictation on and off, independently of the push-to-talk key.
void tst_DemoEditorDictation::pushToTalkLeavesToggleDictationAlone()
{
    auto window = startEditor(mEnvironment.get(), scenario(finalOnStop(" Hello world.")));
    QVERIFY(window);
    QTextEdit *editor = window->editor();
    setTextWithCursor(editor, u"Dear Anna,|"_s);

    // Ctrl+D starts the dictation, so F9 is not the key that owns it.
    QTest::keyClick(editor, Qt::Key_D, Qt::ControlModifier);
    QCOMPARE(dictationState(window.get()), Dictation::State::Listening);
    QTest::keyPress(editor, Qt::Key_F9);
    QTest::keyRelease(editor, Qt::Key_F9);
    // Letting go of a key that did not start the dictation does not end it.
    QCOMPARE(dictationState(window.get()), Dictation::State::Listening);
    // No "stop" was sent, so the F9 release reached nothing.
    QCOMPARE(recordedCommands(mEnvironment.get(), u"stop"_s).size(), 0);

    // The second Ctrl+D ends the dictation; the scenario then answers "stop" with the final.
    QTest::keyClick(editor, Qt::Key_D, Qt::ControlModifier);
    QTRY_COMPARE_WITH_TIMEOUT(editor->toPlainText(), u"Dear Anna, hello world."_s, HelperTimeoutMs);
    // A single "start": the F9 press during the toggled dictation did not start another one.
    QCOMPARE(recordedCommands(mEnvironment.get(), u"start"_s).size(), 1);
}

void tst_DemoEditorDictation::pushToTalkKeyChangedInSettings()
{
    auto window = startEditor(mEnvironment.get(), scenario(finalOnStop(" Hello world.")));
    QVERIFY(window);
    QTextEdit *editor = window->editor();
    setTextWithCursor(editor, u"Dear Anna,|"_s);

    // Triggering the action opens the dialog as a child of the window, found below by its object
    // name.
    child<QAction>(window.get(), u"dictationSettingsAction"_s)->trigger();
    auto dialog = child<DictationSettingsDialog>(window.get(), u"dictationSettingsDialog"_s);
    QVERIFY(dialog);
    QVERIFY(QTest::qWaitForWindowActive(dialog));
    // The key is set on the edit directly rather than recorded from key presses.
    child<QKeySequenceEdit>(dialog, u"pushToTalkKeyEdit"_s)->setKeySequence(QKeySequence(Qt::CTRL | Qt::Key_Space));
    QTest::keyClick(child<QWidget>(dialog, u"okButton"_s), Qt::Key_Return);
    // The dialog is looked up again until it is gone, so the window is known to have taken the new
    // key before any keys are pressed.
    QTRY_VERIFY(!child<DictationSettingsDialog>(window.get(), u"dictationSettingsDialog"_s));
    // Focus goes back to the window so that the following key events reach the editor.
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));

    // The old key is an ordinary key again; the new one talks at once.
    QTest::keyPress(editor, Qt::Key_F9);
    QCOMPARE(dictationState(window.get()), Dictation::State::Idle);
    QTest::keyRelease(editor, Qt::Key_F9);
    QTest::keyPress(editor, Qt::Key_Space, Qt::ControlModifier);
    QCOMPARE(dictationState(window.get()), Dictation::State::Listening);
    QTest::keyRelease(editor, Qt::Key_Space, Qt::ControlModifier);
    QTRY_COMPARE_WITH_TIMEOUT(editor->toPlainText(), u"Dear Anna, hello world."_s, HelperTimeoutMs);
}

void tst_DemoEditorDictation::helperEndingTheUtteranceFinishesDictation()
{
    // As after a stretch of silence: the helper sends the final and ends the utterance itself,
    // and goes on answering the audio already on its way, slowly enough for more to be sent.
    auto window = startEditor(mEnvironment.get(),
                              scenario(R"("audio":[{"sleep":150},{"frame":{"type":"final","id":"$id","text":" Hello world."}},)"
                                       R"({"frame":{"type":"end","id":"$id"}}])"));
    QVERIFY(window);
    QTextEdit *editor = window->editor();
    setTextWithCursor(editor, u"Dear Anna,|"_s);

    QTest::keyPress(editor, Qt::Key_F9);
    // The key is still held, yet the state returns to Idle because the helper ended the utterance.
    QTRY_COMPARE_WITH_TIMEOUT(dictationState(window.get()), Dictation::State::Idle, HelperTimeoutMs);
    QCOMPARE(editor->toPlainText(), u"Dear Anna, hello world."_s);
    // Letting go later finishes nothing: the dictation is over, and no "stop" is sent for it.
    QTest::keyRelease(editor, Qt::Key_F9);
    // The answers to the audio sent before the end came in meanwhile, and wrote nothing.
    QTRY_VERIFY_WITH_TIMEOUT(recordedCommands(mEnvironment.get(), u"audio"_s).size() > 1, HelperTimeoutMs);
    // A fixed wait gives the late answers time to arrive, so the text check after it would show
    // anything they wrote.
    QTest::qWait(500);
    QCOMPARE(recordedCommands(mEnvironment.get(), u"stop"_s).size(), 0);
    QCOMPARE(editor->toPlainText(), u"Dear Anna, hello world."_s);
}

void tst_DemoEditorDictation::scratchThatByPushToTalk()
{
    // Every "stop" is answered with "Scratch that." followed by "Hello world.", so both rounds
    // below hear the same final.
    auto window = startEditor(mEnvironment.get(), scenario(finalOnStop(" Scratch that. Hello world.")));
    QVERIFY(window);
    QTextEdit *editor = window->editor();
    setTextWithCursor(editor, u"Dear Anna,|"_s);

    // Nothing dictated yet: the words after the command go in, and the status bar says why
    // nothing went.
    QTest::keyPress(editor, Qt::Key_F9);
    QTest::keyRelease(editor, Qt::Key_F9);
    // Nothing had been dictated, so only "hello world." goes in, fitted after the comma.
    QTRY_COMPARE_WITH_TIMEOUT(editor->toPlainText(), u"Dear Anna, hello world."_s, HelperTimeoutMs);
    QCOMPARE(window->statusBar()->currentMessage(), u"There is no dictated text to remove."_s);
    QTRY_COMPARE(dictationState(window.get()), Dictation::State::Idle);

    // Typing after the dictation leaves it in place, so the next "scratch that" is allowed to
    // remove it.
    QTest::keyClicks(editor, u" Typed."_s);
    QTest::keyPress(editor, Qt::Key_F9);
    QTest::keyRelease(editor, Qt::Key_F9);
    // The earlier "hello world." is removed from the middle, and the new words go in at the
    // cursor, after "Typed.".
    QTRY_COMPARE_WITH_TIMEOUT(editor->toPlainText(), u"Dear Anna, Typed. Hello world."_s, HelperTimeoutMs);

    QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
    // One undo restores the removed dictation and takes out the new words together.
    QCOMPARE(editor->toPlainText(), u"Dear Anna, hello world. Typed."_s);
}

void tst_DemoEditorDictation::settingsDialogStoresTheDictationChoices()
{
    DictationSettings::saveHotwords({u"Earlobe"_s});
    // Zero means no end on silence, and the spin box shows that as "Off".
    DictationSettings::saveEndAfterSilence(0);
    {
        DictationSettingsDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto vocabulary = child<QPlainTextEdit>(&dialog, u"vocabularyEdit"_s);
        QCOMPARE(vocabulary->toPlainText(), u"Earlobe"_s);
        auto silence = child<QDoubleSpinBox>(&dialog, u"endAfterSilenceSpinBox"_s);
        QCOMPARE(silence->text(), u"Off"_s);
        QCOMPARE(child<QKeySequenceEdit>(&dialog, u"pushToTalkKeyEdit"_s)->keySequence(), QKeySequence(Qt::Key_F9));
        // A screenshot of the dialog with its stored values filled in.
        QVERIFY(screenshot(&dialog, u"editor-dictation-settings.png"_s));

        vocabulary->setFocus();
        // Ctrl+End puts the cursor after the stored "Earlobe", so the lines typed below are added
        // to it.
        QTest::keyClick(vocabulary, Qt::Key_End, Qt::ControlModifier);
        // Blank lines, blanks around and repeats are not words.
        for (const QString &line : {u""_s, u"  Larynx "_s, u""_s, u"Earlobe"_s}) {
            QTest::keyClicks(vocabulary, line);
            QTest::keyClick(vocabulary, Qt::Key_Return);
        }
        // The last line has no line break after it and keeps its inner space.
        QTest::keyClicks(vocabulary, u"Qt Creator"_s);
        silence->setFocus();
        // Three steps up from Off; the check below expects 1.5.
        for (int step = 0; step < 3; ++step)
            QTest::keyClick(silence, Qt::Key_Up);
        // Alt+S moves focus by mnemonic and Space toggles the focused widget. The check below
        // expects spoken commands to be off afterwards.
        QTest::keyClick(&dialog, Qt::Key_S, Qt::AltModifier);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        child<QKeySequenceEdit>(&dialog, u"pushToTalkKeyEdit"_s)->setKeySequence(QKeySequence(Qt::CTRL | Qt::Key_Space));
        // The braces destroy the accepted dialog before the stored values are loaded.
        dialog.accept();
    }
    QCOMPARE(DictationSettings::loadHotwords(), (QStringList{u"Earlobe"_s, u"Larynx"_s, u"Qt Creator"_s}));
    QCOMPARE(DictationSettings::loadEndAfterSilence(), 1.5);
    QCOMPARE(DictationSettings::loadSpokenCommands(), false);
    QCOMPARE(DictationSettings::loadPushToTalkKey(), QKeySequence(Qt::CTRL | Qt::Key_Space));

    // What was stored is what the dialog shows next time; a cleared key stays cleared.
    DictationSettings::savePushToTalkKey({});
    DictationSettingsDialog dialog;
    QCOMPARE(child<QDoubleSpinBox>(&dialog, u"endAfterSilenceSpinBox"_s)->value(), 1.5);
    QVERIFY(!child<QCheckBox>(&dialog, u"spokenCommandsCheckBox"_s)->isChecked());
    QVERIFY(child<QKeySequenceEdit>(&dialog, u"pushToTalkKeyEdit"_s)->keySequence().isEmpty());
    dialog.accept();
    // Accepting without changes writes the empty key back unchanged.
    QVERIFY(DictationSettings::loadPushToTalkKey().isEmpty());
}

void tst_DemoEditorDictation::languageSetTypedInSettings_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("stored");

    // Spaces after the commas are dropped from the stored list.
    QTest::newRow("two codes") << u"de, en"_s << u"de,en"_s;
    // An entry's display text is reduced to its code, and "EN" is lowered to "en".
    QTest::newRow("an entry's text and a code") << u"German (de),EN"_s << u"de,en"_s;
    // A repeated code is dropped, and the first occurrences keep their order.
    QTest::newRow("repeats dropped") << u"fr, de, fr"_s << u"fr,de"_s;
    QTest::newRow("one entry") << u"English (en)"_s << u"en"_s;
    // Empty text stores an empty language, which stands for detecting the language.
    QTest::newRow("nothing: detected") << QString() << QString();
}

void tst_DemoEditorDictation::languageSetTypedInSettings()
{
    QFETCH(QString, typed);
    QFETCH(QString, stored);

    // "fr" is stored first, so every row has to clear it for its own text to be the only one
    // stored.
    WhisperSpeechToTextUtils::saveLanguage(u"fr"_s);
    {
        DictationSettingsDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Alt+L moves focus by mnemonic. QTRY waits until the combo box reports focus.
        QTest::keyClick(&dialog, Qt::Key_L, Qt::AltModifier);
        auto language = child<QComboBox>(&dialog, u"languageComboBox"_s);
        QTRY_VERIFY(language->hasFocus());
        // Select all, then Backspace, clears the text shown from the stored "fr" before the new
        // text is typed.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
        QTest::keyClicks(QApplication::focusWidget(), typed);
        dialog.accept();
    }
    QCOMPARE(WhisperSpeechToTextUtils::loadLanguage(), stored);

    // A stored set is shown as it was typed.
    if (!stored.isEmpty()) {
        DictationSettingsDialog dialog;
        // The current item's data carries the stored string itself, e.g. "de,en", and not its
        // display text.
        QCOMPARE(child<QComboBox>(&dialog, u"languageComboBox"_s)->currentData().toString(), stored);
    }
}

// The vocabulary and the end on silence go out with "start"; the language the helper says it
// used decides the spoken commands, though the setting names a set.
void tst_DemoEditorDictation::settingsReachTheHelperAndItsLanguageTheText_data()
{
    QTest::addColumn<QByteArray>("final");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("expected");

    // The final carries a "language" field, which becomes the language the helper used for this
    // utterance.
    QTest::newRow("German commands") << R"("text":" Komma wie geht es?","language":"de")"_ba << u"Hallo|"_s << u"Hallo, wie geht es?|"_s;
    QTest::newRow("German noun keeps its capital") << R"("text":" Haus ist gro\u00DF.","language":"de")"_ba << u"Das |"_s
                                                   << u"Das Haus ist gro\u00DF.|"_s;
    // Without the language the case would be left alone.
    QTest::newRow("English mid-sentence") << R"("text":" Then we left.","language":"en")"_ba << u"Yes, |"_s << u"Yes, then we left.|"_s;
}

void tst_DemoEditorDictation::settingsReachTheHelperAndItsLanguageTheText()
{
    QFETCH(QByteArray, final);
    QFETCH(QString, before);
    QFETCH(QString, expected);

    // Stored through WhisperSpeechToTextUtils, so the window has to read them from there to put
    // them on "start".
    WhisperSpeechToTextUtils::saveHotwords({u"Earlobe"_s, u"Anja M\u00FCller"_s});
    WhisperSpeechToTextUtils::saveEndAfterSilence(1.5);
    // A set of two languages. Only the final's own "language" field tells which of the two applies
    // to the text.
    WhisperSpeechToTextUtils::saveLanguage(u"de,en"_s);
    // The row's fields go inside the final frame, after its "id".
    const QByteArray stop = R"("stop":[{"frame":{"type":"final","id":"$id",)" + final + R"(}},{"frame":{"type":"end","id":"$id"}}])";
    auto window = startEditor(mEnvironment.get(), scenario(stop));
    QVERIFY(window);
    QTextEdit *editor = window->editor();
    setTextWithCursor(editor, before);

    // The first Ctrl+D starts the dictation and the second stops it, so the final comes back as
    // the answer to "stop".
    QTest::keyClick(editor, Qt::Key_D, Qt::ControlModifier);
    QTest::keyClick(editor, Qt::Key_D, Qt::ControlModifier);
    QTRY_COMPARE_WITH_TIMEOUT(textWithCursor(editor), expected, HelperTimeoutMs);

    const QList<QJsonObject> starts = recordedCommands(mEnvironment.get(), u"start"_s);
    QCOMPARE(starts.size(), 1);
    // The words are joined with a comma and a space.
    QCOMPARE(starts[0].value(u"hotwords"_s).toString(), u"Earlobe, Anja M\u00FCller"_s);
    QCOMPARE(starts[0].value(u"endAfterSilence"_s).toDouble(), 1.5);
    QCOMPARE(starts[0].value(u"language"_s).toString(), u"de,en"_s);
}

// QTEST_MAIN, because the tests need widgets and windows.
QTEST_MAIN(tst_DemoEditorDictation)
#include "tst_demoeditordictation.moc"
