/*
 * GUI tests for the Whisper install dialog, run against a FakeHelperEnvironment. That environment
 * provides a fake helper script, a venv, a JSON scenario of what each helper command prints, and a
 * fake python3 standing in for venv creation. init builds a fresh environment for every test
 * function and cleanup clears the environment variables and destroys it. The tests check the
 * layout and that Close is locked while an installation or model download runs, but not during a
 * self-test. They also check that the window size carries over to the next dialog, the tab order
 * and accessible names, and how install status is announced.
 */
#include "accessibilityrecorder.h"
#include "fakehelperenvironment.h"
#include "screenshots.h"

#include <whisperspeechtotextinstallpythondialog.h>
#include <whisperspeechtotextinstallpythonwidget.h>
#include <whisperspeechtotextmodelcombobox.h>

#include <QAccessible>
#include <QApplication>
#include <QDialogButtonBox>
#include <QRegularExpression>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

using namespace Qt::Literals::StringLiterals;

// Declared before the scenario texts: moc misreads some raw string literals, so it must
// have seen the class by the time it meets them.
class tst_WhisperSpeechToTextInstallPythonDialog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void structure();
    void nothingToInstallLeavesCloseEnabled();
    void closeIsLockedWhileInstalling();
    void closeRefusedWhileAJobRuns_data();
    void closeRefusedWhileAJobRuns();
    void closeAllowedWhileOnlyATestRuns();
    void keepsItsSize();
    void screenshot();
    void keyboardAndNames();
    void installStatusIsAnnounced_data();
    void installStatusIsAnnounced();

private:
    // A "python3 -m venv" stand-in whose environment gets a pip that blocks on faster-whisper
    // until releasePip().
    void useVenvWithBlockingPip();
    void releasePip();

    // Recreated by init for each test function, so files and scenarios never carry over between
    // tests.
    std::unique_ptr<FakeHelperEnvironment> mEnvironment;
    // Path of the log the scripted pip writes. It is set by useVenvWithBlockingPip and polled by
    // releasePip.
    QString mPipLog;
};

namespace
{
// Under "modes", each helper command maps to a list of steps. The models list offers tiny
// (default), small and large-v3, and "download --all" reports tiny as cached.
QByteArray helperScenario()
{
    return R"({"modes":{"models":[{"raw":"{\"models\":[{\"id\":\"tiny\",\"name\":\"Tiny\",\"sizeMib\":72,\"multilingual\":true,\"default\":true},)"
           R"({\"id\":\"small\",\"name\":\"Small\",\"sizeMib\":462,\"multilingual\":true},)"
           R"({\"id\":\"large-v3\",\"name\":\"Large v3\",\"sizeMib\":2947,\"multilingual\":true}]}"}],)"
           R"("download --all":[{"raw":"{\"type\":\"cached\",\"model\":\"tiny\"}\n"}]}})";
}

// The scenario above, with a self-test that takes a while.
QByteArray slowSelfTestScenario()
{
    QByteArray scenario = helperScenario();
    // chop(2) strips the closing "}}" of modes and root so another mode can be appended. The
    // appended text closes both again.
    scenario.chop(2);
    return scenario
        + R"(,"selftest":[{"sleep":800},{"raw":"{\"type\":\"result\",\"ok\":true,\"model\":\"tiny\",\"device\":\"cpu\",)"
          R"(\"computeType\":\"int8\",\"passSeconds\":0.3,\"verdict\":\"live\"}\n"}]}})";
}

// The scenario above, with a model download that takes a while.
QByteArray slowDownloadScenario()
{
    QByteArray scenario = helperScenario();
    scenario.chop(2);
    return scenario
        + R"(,"download":[{"raw":"{\"type\":\"start\",\"model\":\"tiny\"}\n"},{"sleep":600},)"
          R"({"raw":"{\"type\":\"finished\",\"model\":\"tiny\"}\n"}]}})";
}

QStringList logLines(const QDialog &dialog)
{
    // Dereferences the log widget unchecked and splits its text by line, so callers can count
    // repeated messages.
    return dialog.findChild<QPlainTextEdit *>(u"mPlainTextEdit"_s)->toPlainText().split(u'\n');
}

QString qtCloseText()
{
    // Reads Qt's own label for a standard Close button, so the comparison follows whatever
    // translation is loaded.
    QDialogButtonBox box(QDialogButtonBox::Close);
    return box.button(QDialogButtonBox::Close)->text();
}
} // namespace

void tst_WhisperSpeechToTextInstallPythonDialog::init()
{
    mEnvironment = std::make_unique<FakeHelperEnvironment>();
    QVERIFY(mEnvironment->installFakeHelper(u"whisper_helper.py"_s));
    QVERIFY(mEnvironment->createVenv(u"whisper"_s));
    QVERIFY(mEnvironment->setScenario(helperScenario()));
    // A quick stand-in for "python3 -m venv" whose pip takes its time.
    QVERIFY(mEnvironment->installScript(QStringLiteral(FIXTURES_DIR "/fake_venv_python.py"), u"python3"_s));
}

void tst_WhisperSpeechToTextInstallPythonDialog::cleanup()
{
    // Unset here so a slow venv set by one test cannot slow the next, even when that test stops
    // early.
    qunsetenv("FAKE_VENV_SLEEP");
    mEnvironment.reset();
}

void tst_WhisperSpeechToTextInstallPythonDialog::useVenvWithBlockingPip()
{
    mPipLog = mEnvironment->home() + "/pip.log"_L1;
    const QString pip = mEnvironment->home() + "/pip-template"_L1;
    // The pip logs each call to mPipLog and, for faster-whisper only, waits until the "received"
    // file is written.
    QVERIFY(FakeHelperEnvironment::writeScriptedPip(pip, mPipLog, mEnvironment->home() + "/received"_L1,
                                                    "if module == 'faster-whisper':\n"
                                                    "    wait_for_message()\n"));
    const QString python3 = mEnvironment->binDir() + "/python3"_L1;
    // Overwrites init's python3. For "python3 -m venv DIR", $3 is DIR, so it makes DIR/bin, links
    // the system python there and copies the pip template as DIR/bin/pip.
    QVERIFY(FakeHelperEnvironment::writeFile(python3,
                                             "#!/bin/sh\nmkdir -p \"$3/bin\" && ln -s "
                                                 + QFile::encodeName(FakeHelperEnvironment::systemPython()) + " \"$3/bin/python\" && cp "
                                                 + QFile::encodeName(pip) + " \"$3/bin/pip\"\n"));
    // Owner-only read, write and execute, enough for the dialog's process to run it.
    QVERIFY(QFile::setPermissions(python3, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

void tst_WhisperSpeechToTextInstallPythonDialog::releasePip()
{
    // Touched only once pip runs, which removes a leftover at its start.
    QTRY_VERIFY(FakeHelperEnvironment::readFile(mPipLog).contains("install faster-whisper"));
    // Writing the "received" file lets the waiting pip go on, which ends the installation.
    QVERIFY(FakeHelperEnvironment::writeFile(mEnvironment->home() + "/received"_L1, {}));
}

void tst_WhisperSpeechToTextInstallPythonDialog::structure()
{
    WhisperSpeechToTextInstallPythonDialog dialog;
    QCOMPARE(dialog.windowTitle(), u"Install Whisper Package"_s);
    auto layout = qobject_cast<QVBoxLayout *>(dialog.layout());
    QVERIFY(layout);
    QCOMPARE(layout->objectName(), u"mainLayout"_s);
    QCOMPARE(layout->count(), 2);
    auto panel = qobject_cast<WhisperSpeechToTextInstallPythonWidget *>(layout->itemAt(0)->widget());
    QVERIFY(panel && panel->objectName() == "mWhisperInstallPythonWidget"_L1);
    auto box = qobject_cast<QDialogButtonBox *>(layout->itemAt(1)->widget());
    QVERIFY(box && box->objectName() == "box"_L1);
    auto close = dialog.findChild<QPushButton *>(u"mCloseButton"_s);
    QVERIFY(close);
    // Close is the box's only button and has the reject role, so Escape and Close both reject the
    // dialog.
    QCOMPARE(box->buttons(), QList<QAbstractButton *>{close});
    QCOMPARE(box->buttonRole(close), QDialogButtonBox::RejectRole);
    QCOMPARE(close->text(), qtCloseText());
    QVERIFY(!close->icon().isNull());
    QVERIFY(close->isEnabled());
}

void tst_WhisperSpeechToTextInstallPythonDialog::nothingToInstallLeavesCloseEnabled()
{
    WhisperSpeechToTextInstallPythonDialog dialog;
    QSignalSpy done(&dialog, &WhisperSpeechToTextInstallPythonDialog::installDone);
    dialog.setModules({});
    // With no modules, installDone is counted straight after startInstall without waiting, so it
    // is emitted before startInstall returns.
    dialog.startInstall();
    QCOMPARE(done.count(), 1);
    QVERIFY(dialog.findChild<QPushButton *>(u"mCloseButton"_s)->isEnabled());
}

void tst_WhisperSpeechToTextInstallPythonDialog::closeIsLockedWhileInstalling()
{
    // The slowed venv keeps the installation running at the Close check just below.
    qputenv("FAKE_VENV_SLEEP", "500");
    WhisperSpeechToTextInstallPythonDialog dialog;
    QSignalSpy done(&dialog, &WhisperSpeechToTextInstallPythonDialog::installDone);
    QSignalSpy failed(&dialog, &WhisperSpeechToTextInstallPythonDialog::installFailed);
    auto close = dialog.findChild<QPushButton *>(u"mCloseButton"_s);
    dialog.setModules({u"numpy"_s});
    dialog.startInstall();
    QVERIFY(!close->isEnabled());
    QTRY_COMPARE(done.count(), 1);
    QVERIFY(close->isEnabled());
    // Waiting a little longer checks that installDone is not emitted a second time.
    QTest::qWait(200);
    QCOMPARE(done.count(), 1);
    QCOMPARE(failed.count(), 0);
}

void tst_WhisperSpeechToTextInstallPythonDialog::closeRefusedWhileAJobRuns_data()
{
    QTest::addColumn<bool>("install");
    QTest::addColumn<bool>("download");
    QTest::addColumn<QString>("reason");

    // When both jobs run, the installation's message is the one logged.
    const QString installing =
        u"This window stays open until the installation ends: closing it now would leave a half-built environment."_s;
    QTest::newRow("installation") << true << false << installing;
    QTest::newRow("model download") << false << true
                                    << u"This window stays open until the model download ends: closing it now would stop it."_s;
    QTest::newRow("download ending during an installation") << true << true << installing;
}

void tst_WhisperSpeechToTextInstallPythonDialog::closeRefusedWhileAJobRuns()
{
    QFETCH(bool, install);
    QFETCH(bool, download);
    QFETCH(QString, reason);

    useVenvWithBlockingPip();
    // Replaces init's scenario so a download lasts long enough to overlap the close attempts.
    QVERIFY(mEnvironment->setScenario(slowDownloadScenario()));
    WhisperSpeechToTextInstallPythonDialog dialog;
    QSignalSpy rejected(&dialog, &QDialog::rejected);
    QSignalSpy done(&dialog, &WhisperSpeechToTextInstallPythonDialog::installDone);
    auto panel = dialog.findChild<WhisperSpeechToTextInstallPythonWidget *>(u"mWhisperInstallPythonWidget"_s);
    auto close = dialog.findChild<QPushButton *>(u"mCloseButton"_s);
    auto downloadButton = dialog.findChild<QPushButton *>(u"mDownloadModelButton"_s);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // The download button is enabled only once the model list has arrived, so the test waits for
    // it.
    QTRY_VERIFY(downloadButton->isEnabled());

    if (download)
        QTest::mouseClick(downloadButton, Qt::LeftButton);
    if (install) {
        dialog.setModules({u"numpy"_s});
        dialog.startInstall();
    }
    QVERIFY(!close->isEnabled());

    // Escape, and the window's own close control, which sends a close event.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    dialog.close();
    QVERIFY(dialog.isVisible());
    QCOMPARE(rejected.count(), 0);
    // Each refused attempt logs the reason once: Escape plus close() give two lines.
    QCOMPARE(logLines(dialog).count(reason), 2);

    if (download) {
        // Waits for the slow download to finish on its own.
        QTRY_VERIFY(!panel->isDownloading());
        if (install) {
            // The download's end leaves the installation running: still locked.
            QVERIFY(!close->isEnabled());
            QTest::keyClick(&dialog, Qt::Key_Escape);
            QVERIFY(dialog.isVisible());
            // The third refused attempt adds a third copy of the reason.
            QCOMPARE(logLines(dialog).count(reason), 3);
        }
    }
    if (install) {
        releasePip();
        QTRY_COMPARE(done.count(), 1);
    }
    // Once every job has ended Close unlocks, and one Escape then rejects and hides the dialog.
    QTRY_VERIFY(close->isEnabled());
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QCOMPARE(rejected.count(), 1);
    QVERIFY(!dialog.isVisible());
}

void tst_WhisperSpeechToTextInstallPythonDialog::closeAllowedWhileOnlyATestRuns()
{
    QVERIFY(mEnvironment->setScenario(slowSelfTestScenario()));
    WhisperSpeechToTextInstallPythonDialog dialog;
    QSignalSpy rejected(&dialog, &QDialog::rejected);
    QSignalSpy tested(&dialog, &WhisperSpeechToTextInstallPythonDialog::selfTestFinished);
    auto panel = dialog.findChild<WhisperSpeechToTextInstallPythonWidget *>(u"mWhisperInstallPythonWidget"_s);
    auto close = dialog.findChild<QPushButton *>(u"mCloseButton"_s);
    auto test = dialog.findChild<QPushButton *>(u"mTestButton"_s);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    dialog.startSelfTest();
    QVERIFY(panel->isTesting());
    QVERIFY(!test->isEnabled());
    // A self-test leaves Close enabled, unlike an installation or download.
    QVERIFY(close->isEnabled());
    // A test changes nothing on disk: the window goes at once, without a word in the log.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QCOMPARE(rejected.count(), 1);
    QVERIFY(!dialog.isVisible());
    QVERIFY(logLines(dialog).filter(u"stays open"_s).isEmpty());

    // The dialog passes the panel's verdict on.
    QTRY_COMPARE(tested.count(), 1);
    QCOMPARE(tested.constFirst().at(0).toBool(), true);
    QCOMPARE(tested.constFirst().at(1).toString(),
             u"Dictation works: tiny on CPU (int8), 0.30 s per pass: fast enough for live partials."_s);
    // The same verdict is also the last line of the log.
    QCOMPARE(logLines(dialog).constLast(), tested.constFirst().at(1).toString());
}

void tst_WhisperSpeechToTextInstallPythonDialog::keepsItsSize()
{
    {
        WhisperSpeechToTextInstallPythonDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.size(), QSize(500, 300));
        dialog.resize(640, 480);
        // QTRY waits because the window system may apply the resize later.
        QTRY_COMPARE(dialog.size(), QSize(640, 480));
        QTest::mouseClick(dialog.findChild<QPushButton *>(u"mCloseButton"_s), Qt::LeftButton);
        QVERIFY(!dialog.isVisible());
    }
    WhisperSpeechToTextInstallPythonDialog again;
    again.show();
    QVERIFY(QTest::qWaitForWindowExposed(&again));
    // A new dialog opens at the size the closed one had, not the 500 by 300 default.
    QCOMPARE(again.size(), QSize(640, 480));
}

void tst_WhisperSpeechToTextInstallPythonDialog::screenshot()
{
    // Saved where EARLOBE_SCREENSHOT_DIR points, for a person to look at.
    const QString folder = Screenshots::folder();
    // Skipped unless the screenshot folder variable is set, so regular runs write nothing.
    if (folder.isEmpty())
        QSKIP("EARLOBE_SCREENSHOT_DIR is not set");
    WhisperSpeechToTextInstallPythonDialog dialog;
    dialog.resize(640, 420);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto chooser = dialog.findChild<WhisperSpeechToTextModelComboBox *>(u"mModelComboBox"_s);
    // Waits for the three scenario models and their cache state, so the picture shows a filled
    // chooser.
    QTRY_COMPARE(chooser->count(), 3);
    QTRY_VERIFY(chooser->cachedModelsKnown());
    dialog.setModules({u"numpy"_s});
    dialog.startInstall();
    // Close re-enabling marks the end of the installation before the grab.
    QTRY_VERIFY(dialog.findChild<QPushButton *>(u"mCloseButton"_s)->isEnabled());
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(dialog.grab().save(folder + "/whisper-install-dialog.png"_L1));
}

void tst_WhisperSpeechToTextInstallPythonDialog::keyboardAndNames()
{
    WhisperSpeechToTextInstallPythonDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto downloadButton = dialog.findChild<QPushButton *>(u"mDownloadModelButton"_s);
    QTRY_VERIFY(downloadButton->isEnabled());
    dialog.activateWindow();
    auto log = dialog.findChild<QPlainTextEdit *>(u"mPlainTextEdit"_s);
    // Focus starts in the log so the expected tab order begins there.
    log->setFocus();
    QTRY_VERIFY(log->hasFocus());

    QCOMPARE(tabOrder(),
             (QStringList{u"mPlainTextEdit"_s, u"mModelComboBox"_s, u"mDownloadModelButton"_s, u"mTestButton"_s, u"mCloseButton"_s}));

    QCOMPARE(QAccessible::queryAccessibleInterface(log)->text(QAccessible::Name), u"Installation log"_s);
    auto chooser = dialog.findChild<WhisperSpeechToTextModelComboBox *>(u"mModelComboBox"_s);
    // The chooser must be labelled by exactly one label, whose name is checked next.
    const auto labels = QAccessible::queryAccessibleInterface(chooser)->relations(QAccessible::Label);
    QCOMPARE(labels.size(), 1);
    QCOMPARE(labels.constFirst().first->text(QAccessible::Name), u"Model used for dictation:"_s);
    QVERIFY(!QAccessible::queryAccessibleInterface(downloadButton)->text(QAccessible::Description).isEmpty());

    // The model is picked with the arrow keys alone, and stored as it is picked.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QVERIFY(chooser->hasFocus());
    const QString before = chooser->currentModel();
    QTest::keyClick(chooser, Qt::Key_Down);
    QVERIFY(chooser->currentModel() != before);
}

void tst_WhisperSpeechToTextInstallPythonDialog::installStatusIsAnnounced_data()
{
    // The value is put into FAKE_VENV_EXIT: "0" lets the venv succeed, "1" makes it fail.
    QTest::addColumn<QByteArray>("venvExit");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("alert");
    QTest::newRow("installation succeeds") << QByteArray("0") << u"Installation done."_s << false;
    QTest::newRow("environment fails") << QByteArray("1") << u"Unable to create the python virtual environment."_s << true;
}

void tst_WhisperSpeechToTextInstallPythonDialog::installStatusIsAnnounced()
{
    QFETCH(QByteArray, venvExit);
    QFETCH(QString, status);
    QFETCH(bool, alert);

    qputenv("FAKE_VENV_EXIT", venvExit);
    if (alert)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^Unable to create venv"_s));
    WhisperSpeechToTextInstallPythonDialog dialog;
    QSignalSpy done(&dialog, &WhisperSpeechToTextInstallPythonDialog::installDone);
    QSignalSpy failed(&dialog, &WhisperSpeechToTextInstallPythonDialog::installFailed);
    auto panel = dialog.findChild<WhisperSpeechToTextInstallPythonWidget *>(u"mWhisperInstallPythonWidget"_s);
    // Created before startInstall so it records every description change from the start.
    AccessibilityRecorder recorder;
    dialog.setModules({u"numpy"_s});
    dialog.startInstall();
    QCOMPARE(panel->accessibleDescription(), u"Installing dictation…"_s);
    QTRY_COMPARE(done.count() + failed.count(), 1);
    QCOMPARE(panel->accessibleDescription(), status);
    // Exactly two description changes: "Installing dictation…" and then the final status.
    QCOMPARE(recorder.eventsOf(panel, QAccessible::DescriptionChanged).size(), 2);
    // Only the failure raises an Alert event.
    QCOMPARE(recorder.hasEvent(panel, QAccessible::Alert), alert);
    // Waits until the panel is no longer testing before the dialog goes out of scope.
    QTRY_VERIFY(!panel->isTesting());
    qunsetenv("FAKE_VENV_EXIT");
}

// QTEST_MAIN creates the QApplication that the widgets need.
QTEST_MAIN(tst_WhisperSpeechToTextInstallPythonDialog)
#include "tst_whisperspeechtotextinstallpythondialog.moc"
