/*
 * Exercises the Kokoro install dialog against a fake helper and a scripted python3.11. It covers
 * the dialog's layout, when its Close button and every close route are locked, and the log lines
 * and signals at the end of an install, a download and a self-test. It also covers the remembered
 * window size, accessible names and announcements, and a download done by keyboard alone. init
 * gives each test a fresh FakeHelperEnvironment with a working self-test scenario. Tests change
 * that scenario, or set FAKE_VENV_* and FAKE_PIP_FAIL variables, which cleanup unsets. Helpers
 * find widgets by object name or by layout position. realInstallation swaps in the real venv and
 * pip, running offline from wheels built on the spot.
 */
#include "accessibilityrecorder.h"
#include "fakehelperenvironment.h"
#include "screenshots.h"

#include <texttospeechkokoroinstallpythondialog.h>
#include <texttospeechkokoroinstallpythonwidget.h>
#include <texttospeechkokorovoicecombobox.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QDir>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

using namespace Qt::Literals::StringLiterals;
using namespace TextEditTextToSpeech;

// Declared before the scenario texts: moc misreads some raw string literals, so it must
// have seen the class by the time it meets them.
class tst_TextToSpeechKokoroInstallPythonDialog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void structure();
    void nothingToInstallLeavesCloseEnabled_data();
    void nothingToInstallLeavesCloseEnabled();
    void closeIsLockedWhileInstalling_data();
    void closeIsLockedWhileInstalling();
    void closeIsLockedWhileDownloading();
    void closeIsRefusedWhileWorking_data();
    void closeIsRefusedWhileWorking();
    void downloadEndingDuringInstallKeepsCloseLocked();
    void keepsItsSize();
    void selfTestLeavesCloseAllowed();
    void realInstallation_data();
    void realInstallation();
    void accessibleNames();
    void keyboardOnlyDownload();
    void installStatusIsAnnounced_data();
    void installStatusIsAnnounced();

private:
    std::unique_ptr<FakeHelperEnvironment> mEnvironment;
};

namespace
{
// A throwaway Close box gives the style's own Close text in the current language. Comparisons then
// follow the run's translation instead of a fixed word.
QString qtCloseText()
{
    QDialogButtonBox box(QDialogButtonBox::Close);
    return box.button(QDialogButtonBox::Close)->text();
}

// Returns null if the object name changes; callers dereference the result without checking.
QPushButton *closeButton(const QDialog &dialog)
{
    return dialog.findChild<QPushButton *>(u"mCloseButton"_s);
}

TextToSpeechKokoroInstallPythonWidget *panelOf(const QDialog &dialog)
{
    return dialog.findChild<TextToSpeechKokoroInstallPythonWidget *>(u"mKokoroInstallPythonWidget"_s);
}

// An empty log becomes an empty list rather than one empty line, so counts and tails start from
// zero.
QStringList logLines(const QDialog &dialog)
{
    const QString text = dialog.findChild<QPlainTextEdit *>(u"mPlainTextEdit"_s)->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(u'\n');
}

// Position-based: item 1 of the panel's layout is the voice row, and item 2 of that row is the
// download button. qobject_cast yields null if another widget sits there.
QPushButton *downloadButton(const QDialog &dialog)
{
    auto voiceLayout = panelOf(dialog)->layout()->itemAt(1)->layout();
    return qobject_cast<QPushButton *>(voiceLayout->itemAt(2)->widget());
}

// The helper's self-test of any voice: it works, after a moment.
constexpr auto selfTestWorks = "\"selftest\":[{\"sleep\":300},{\"raw\":\"{\\\"type\\\":\\\"result\\\",\\\"ok\\\":true,"
                               "\\\"synthesisSeconds\\\":1.2,\\\"audioSeconds\\\":4.8,\\\"realTimeFactor\\\":0.25,"
                               "\\\"verdict\\\":\\\"smooth\\\"}\\n\"}]";

// Joins the given mode entries and the working self-test into one scenario. The comma is added
// only when modes is non-empty, so withSelfTest({}) gives {"modes":{"selftest":[...]}} and
// withSelfTest("\"download\":[]") gives {"modes":{"download":[],"selftest":[...]}}.
QByteArray withSelfTest(const QByteArray &modes)
{
    return "{\"modes\":{"_ba + modes + (modes.isEmpty() ? "" : ",") + selfTestWorks + "}}";
}

// The line the dialog logs for the scripted self-test. Its 4.8, 1.2 and 0.25 are the figures
// selfTestWorks reports, so changing one means changing both.
QString worksLine(const QString &voice)
{
    return u"Read-aloud works: %1 on CPU, 4.8 s of speech in 1.2 s (real-time factor 0.25): fast enough to read without pauses."_s.arg(voice);
}

// Runs make_wheel.py once per distribution with the system Python and stops at the first failure.
// It also fails if a run exceeds waitForFinished's default 30 seconds. An empty list only creates
// the folder and returns true.
bool makeWheels(const QString &folder, const QStringList &distributions)
{
    if (!QDir().mkpath(folder))
        return false;
    for (const QString &distribution : distributions) {
        QProcess maker;
        maker.start(FakeHelperEnvironment::systemPython(), {QStringLiteral(FIXTURES_DIR "/make_wheel.py"), folder, distribution});
        if (!maker.waitForFinished() || maker.exitStatus() != QProcess::NormalExit || maker.exitCode() != 0)
            return false;
    }
    return true;
}
} // namespace

void tst_TextToSpeechKokoroInstallPythonDialog::init()
{
    // Any warning not starting with one of the two prefixes fails the test. Tests that expect a
    // warning must register it with ignoreMessage before it is printed.
    QTest::failOnWarning(QRegularExpression(u"^(?!QStandardPaths|This plugin does not support).*"_s));
    mEnvironment = std::make_unique<FakeHelperEnvironment>();
    QVERIFY(mEnvironment->installFakeHelper(u"kokoro_helper.py"_s));
    QVERIFY(mEnvironment->createVenv(u"kokoro"_s));
    // The default scenario only scripts a working self-test. Tests that download replace it.
    QVERIFY(mEnvironment->setScenario(withSelfTest({})));
    // A quick stand-in for "python3.11 -m venv"; the real one is used where it matters.
    QVERIFY(mEnvironment->installScript(QStringLiteral(FIXTURES_DIR "/fake_venv_python.py"), u"python3.11"_s));
}

void tst_TextToSpeechKokoroInstallPythonDialog::cleanup()
{
    // qputenv changes the whole process, so these variables would reach the next test unless
    // cleared here.
    for (const char *name :
         {"FAKE_VENV_SLEEP", "FAKE_VENV_EXIT", "FAKE_PIP_FAIL", "PIP_NO_INDEX", "PIP_FIND_LINKS", "PIP_DISABLE_PIP_VERSION_CHECK"})
        qunsetenv(name);
    mEnvironment.reset();
}

void tst_TextToSpeechKokoroInstallPythonDialog::structure()
{
    TextToSpeechKokoroInstallPythonDialog dialog;
    QCOMPARE(dialog.windowTitle(), u"Install Kokoro Package"_s);
    auto layout = qobject_cast<QVBoxLayout *>(dialog.layout());
    QVERIFY(layout);
    QCOMPARE(layout->objectName(), u"mainlayout"_s);
    // The style's margins, not the panel's zero ones.
    QDialog plain;
    // A layout installed on a plain QDialog takes the style's default margins, which gives the
    // reference to compare against.
    const QVBoxLayout reference(&plain);
    QCOMPARE(layout->contentsMargins(), reference.contentsMargins());
    QCOMPARE(layout->count(), 2);
    auto panel = qobject_cast<TextToSpeechKokoroInstallPythonWidget *>(layout->itemAt(0)->widget());
    QVERIFY(panel && panel->objectName() == "mKokoroInstallPythonWidget"_L1);
    auto box = qobject_cast<QDialogButtonBox *>(layout->itemAt(1)->widget());
    QVERIFY(box && box->objectName() == "box"_L1);
    auto close = closeButton(dialog);
    QVERIFY(close);
    // The box holds exactly one button, Close, with RejectRole, so clicking it rejects the dialog.
    QCOMPARE(box->buttons(), QList<QAbstractButton *>{close});
    QCOMPARE(box->buttonRole(close), QDialogButtonBox::RejectRole);
    QCOMPARE(close->text(), qtCloseText());
    QVERIFY(!close->icon().isNull());
    QVERIFY(close->isEnabled());
}

void tst_TextToSpeechKokoroInstallPythonDialog::nothingToInstallLeavesCloseEnabled_data()
{
    QTest::addColumn<QStringList>("modules");
    QTest::addColumn<QStringList>("lines");
    // espeak-ng is only reported as missing, never installed. A list holding just it therefore
    // ends with "Nothing to install." just as an empty list does.
    QTest::newRow("only espeak-ng") << QStringList{
        u"espeak-ng"_s} << QStringList{u"espeak-ng is missing. Please install it with your package manager."_s, u"Nothing to install."_s};
    QTest::newRow("nothing") << QStringList() << QStringList{u"Nothing to install."_s};
}

void tst_TextToSpeechKokoroInstallPythonDialog::nothingToInstallLeavesCloseEnabled()
{
    QFETCH(QStringList, modules);
    QFETCH(QStringList, lines);

    TextToSpeechKokoroInstallPythonDialog dialog;
    dialog.setModules(modules);
    QCOMPARE(panelOf(dialog)->modules(), modules);
    // With nothing to install, startInstall finishes at once, so Close is never locked.
    dialog.startInstall();
    QVERIFY(closeButton(dialog)->isEnabled());
    QCOMPARE(logLines(dialog), lines);
}

void tst_TextToSpeechKokoroInstallPythonDialog::closeIsLockedWhileInstalling_data()
{
    QTest::addColumn<QByteArray>("venvExit");
    QTest::addColumn<QByteArray>("pipFail");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QString>("lastLine");
    // venvExit is the exit code the fake venv script gives, and pipFail names the module the fake
    // pip fails on.
    QTest::newRow("installation succeeds") << "0"_ba << QByteArray() << true << u"Installation done."_s;
    QTest::newRow("environment fails") << "1"_ba << QByteArray() << false << u"Unable to create the python virtual environment."_s;
    QTest::newRow("a module fails") << "0"_ba
                                    << "kokoro"_ba << false << u"Installation failed."_s;
}

void tst_TextToSpeechKokoroInstallPythonDialog::closeIsLockedWhileInstalling()
{
    QFETCH(QByteArray, venvExit);
    QFETCH(QByteArray, pipFail);
    QFETCH(bool, succeeds);
    QFETCH(QString, lastLine);

    // The fake venv step takes 500 ms, so the check after 200 ms lands mid-install.
    qputenv("FAKE_VENV_SLEEP", "500");
    qputenv("FAKE_VENV_EXIT", venvExit);
    qputenv("FAKE_PIP_FAIL", pipFail);
    // The failing rows print a warning. It is registered here so the failOnWarning set in init
    // does not fail them.
    if (!succeeds)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^(Unable to create venv|\"?Unable to install module)"_s));
    TextToSpeechKokoroInstallPythonDialog dialog;
    // The host hears the end from the dialog itself.
    QSignalSpy done(&dialog, &TextToSpeechKokoroInstallPythonDialog::installDone);
    QSignalSpy failed(&dialog, &TextToSpeechKokoroInstallPythonDialog::installFailed);
    auto close = closeButton(dialog);
    dialog.setModules({u"espeak-ng"_s, u"kokoro"_s, u"torch"_s});
    dialog.startInstall();
    QVERIFY(!close->isEnabled());
    // Still locked after 200 ms, which shows the lock lasts beyond the first event-loop turn.
    QTest::qWait(200);
    QVERIFY(!close->isEnabled());
    // Exactly one of installDone or installFailed must fire.
    QTRY_COMPARE(done.count() + failed.count(), 1);
    QVERIFY(close->isEnabled());
    // The test after a good installation does not hold the window.
    QCOMPARE(panelOf(dialog)->isTesting(), succeeds);
    QTRY_VERIFY(!panelOf(dialog)->isTesting());
    QStringList tail{lastLine};
    if (succeeds)
        tail.append(worksLine(u"af_heart"_s));
    const QStringList lines = logLines(dialog);
    // Only the tail is compared: the last status line, plus the self-test line after a success.
    QCOMPARE(lines.mid(lines.size() - tail.size()), tail);
    // A further wait catches a late second emission of either signal.
    QTest::qWait(200);
    QCOMPARE(done.count(), succeeds ? 1 : 0);
    QCOMPARE(failed.count(), succeeds ? 0 : 1);
}

void tst_TextToSpeechKokoroInstallPythonDialog::closeIsLockedWhileDownloading()
{
    // The download sleeps 500 ms before reporting file x, leaving time to see Close locked.
    const QByteArray scenario = withSelfTest(R"("download":[{"sleep":500},{"raw":"{\"type\":\"downloading\",\"file\":\"x\"}\n"}])");
    QVERIFY(mEnvironment->setScenario(scenario));
    TextToSpeechKokoroInstallPythonDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.findChild<TextToSpeechKokoroVoiceComboBox *>()->setSelectedVoices({u"af_heart"_s});
    auto close = closeButton(dialog);
    QTest::mouseClick(downloadButton(dialog), Qt::LeftButton);
    QVERIFY(!close->isEnabled());
    QTRY_VERIFY(close->isEnabled());
    // A finished download is followed by a self-test of the ticked voice, which adds the works
    // line after the done line.
    QTRY_COMPARE(logLines(dialog), QStringList({u"Downloading x…"_s, u"Download Voices done."_s, worksLine(u"af_heart"_s)}));
    // The helper was started twice, in this order: the JSON download of the ticked voice, then its
    // self-test.
    QCOMPARE(mEnvironment->startArguments(), QStringList({u"download --json model af_heart"_s, u"selftest af_heart"_s}));
}

void tst_TextToSpeechKokoroInstallPythonDialog::closeIsRefusedWhileWorking_data()
{
    QTest::addColumn<bool>("install");
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reason");
    const QString installReason =
        u"The window stays open until the installation ends: closing it now would leave a half-built environment."_s;
    const QString downloadReason = u"The window stays open until the voice download ends."_s;
    // Each of the three close routes is combined with an install and a download, giving six rows.
    for (const QString &how : {u"escape"_s, u"close button"_s, u"window close control"_s}) {
        QTest::addRow("installing, %s", qPrintable(how)) << true << how << installReason;
        QTest::addRow("downloading, %s", qPrintable(how)) << false << how << downloadReason;
    }
}

void tst_TextToSpeechKokoroInstallPythonDialog::closeIsRefusedWhileWorking()
{
    QFETCH(bool, install);
    QFETCH(QString, how);
    QFETCH(QString, reason);

    // Both the venv step and the download take 600 ms, long enough to try closing while either
    // runs.
    qputenv("FAKE_VENV_SLEEP", "600");
    QVERIFY(mEnvironment->setScenario(R"({"modes":{"download":[{"sleep":600}]}})"));
    TextToSpeechKokoroInstallPythonDialog dialog;
    QSignalSpy rejected(&dialog, &QDialog::rejected);
    QSignalSpy done(&dialog, &TextToSpeechKokoroInstallPythonDialog::installDone);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    if (install) {
        dialog.setModules({u"kokoro"_s});
        dialog.startInstall();
    } else {
        dialog.findChild<TextToSpeechKokoroVoiceComboBox *>()->setSelectedVoices({u"af_heart"_s});
        QTest::mouseClick(downloadButton(dialog), Qt::LeftButton);
    }
    QVERIFY(!closeButton(dialog)->isEnabled());

    // Escape goes through QDialog's key handling. Emitting the box's rejected signal reaches the
    // dialog even though the button is disabled. dialog.close() stands for the window manager's
    // close control.
    const auto tryToClose = [&dialog, &how] {
        if (how == "escape"_L1)
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else if (how == "close button"_L1)
            Q_EMIT dialog.findChild<QDialogButtonBox *>(u"box"_s)->rejected();
        else
            dialog.close();
    };
    tryToClose();
    QVERIFY(dialog.isVisible());
    QCOMPARE(rejected.count(), 0);
    // Each refused close writes its reason as the last log line, with a different reason for
    // install and download.
    QCOMPARE(logLines(dialog).constLast(), reason);

    // Once the work ends, the same route must close the dialog, and rejected is counted exactly
    // once.
    QTRY_VERIFY(closeButton(dialog)->isEnabled());
    QCOMPARE(done.count(), install ? 1 : 0);
    tryToClose();
    QVERIFY(!dialog.isVisible());
    QCOMPARE(rejected.count(), 1);
}

void tst_TextToSpeechKokoroInstallPythonDialog::downloadEndingDuringInstallKeepsCloseLocked()
{
    // The download takes 200 ms and ends well inside the 1200 ms venv step.
    QVERIFY(mEnvironment->setScenario(R"({"modes":{"download":[{"sleep":200}]}})"));
    qputenv("FAKE_VENV_SLEEP", "1200");
    TextToSpeechKokoroInstallPythonDialog dialog;
    QSignalSpy done(&dialog, &TextToSpeechKokoroInstallPythonDialog::installDone);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.findChild<TextToSpeechKokoroVoiceComboBox *>()->setSelectedVoices({u"af_heart"_s});
    QTest::mouseClick(downloadButton(dialog), Qt::LeftButton);
    dialog.setModules({u"kokoro"_s});
    dialog.startInstall();

    QTRY_COMPARE(logLines(dialog).count(u"Download Voices done."_s), 1);
    QVERIFY(done.isEmpty());
    // The download has ended, but the install still runs. Both Close and the download button must
    // stay locked until the install finishes too.
    QVERIFY(!closeButton(dialog)->isEnabled());
    QVERIFY(!downloadButton(dialog)->isEnabled());
    QTRY_COMPARE(done.count(), 1);
    QVERIFY(closeButton(dialog)->isEnabled());
    QVERIFY(downloadButton(dialog)->isEnabled());
}

void tst_TextToSpeechKokoroInstallPythonDialog::keepsItsSize()
{
    {
        TextToSpeechKokoroInstallPythonDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Opens at 500×300 first; a later run sees the size the earlier one left.
        QCOMPARE(dialog.size(), QSize(500, 300));
        dialog.resize(640, 480);
        QTRY_COMPARE(dialog.size(), QSize(640, 480));
        QTest::mouseClick(closeButton(dialog), Qt::LeftButton);
        QVERIFY(!dialog.isVisible());
    }
    TextToSpeechKokoroInstallPythonDialog again;
    again.show();
    QVERIFY(QTest::qWaitForWindowExposed(&again));
    // The new instance opens at the size the closed one was resized to.
    QCOMPARE(again.size(), QSize(640, 480));
}

void tst_TextToSpeechKokoroInstallPythonDialog::selfTestLeavesCloseAllowed()
{
    // The self-test sleeps 2 s, so it is still running when Escape is pressed.
    const QByteArray scenario = R"({"modes":{"selftest":[{"sleep":2000}]}})";
    QVERIFY(mEnvironment->setScenario(scenario));
    TextToSpeechKokoroInstallPythonDialog dialog;
    QSignalSpy rejected(&dialog, &QDialog::rejected);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.setTestVoice(u"bf_emma"_s);
    dialog.startSelfTest();
    QVERIFY(panelOf(dialog)->isTesting());
    // Unlike an install or a download, a running self-test leaves Close enabled and disables only
    // the Test button.
    QVERIFY(closeButton(dialog)->isEnabled());
    QVERIFY(!dialog.findChild<QPushButton *>(u"mTestButton"_s)->isEnabled());
    // Waits until the helper has actually started the self-test with the chosen voice.
    QTRY_COMPARE(mEnvironment->startArguments(), QStringList{u"selftest bf_emma"_s});
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(rejected.count(), 1);
}

void tst_TextToSpeechKokoroInstallPythonDialog::realInstallation_data()
{
    QTest::addColumn<QStringList>("wheels");
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("every wheel there") << QStringList{u"torch"_s, u"kokoro"_s} << true;
    QTest::newRow("kokoro missing") << QStringList{u"torch"_s} << false;
}

void tst_TextToSpeechKokoroInstallPythonDialog::realInstallation()
{
    QFETCH(QStringList, wheels);
    QFETCH(bool, succeeds);

    // The real python3.11 -m venv, then the environment's real pip, offline from local wheels.
    QVERIFY(QFile::remove(mEnvironment->binDir() + "/python3.11"_L1));
    const QString wheelDir = mEnvironment->home() + "/wheels"_L1;
    QVERIFY(makeWheels(wheelDir, wheels));
    // pip reads these variables as options: no package index, local wheels from wheelDir, and no
    // version check. This keeps the install offline.
    qputenv("PIP_NO_INDEX", "1");
    qputenv("PIP_FIND_LINKS", wheelDir.toUtf8());
    qputenv("PIP_DISABLE_PIP_VERSION_CHECK", "1");
    // The missing kokoro wheel makes pip exit with code 1, and the resulting warning is registered
    // in advance.
    if (!succeeds)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^\"?Unable to install module. Exit code: 1"_s));

    TextToSpeechKokoroInstallPythonDialog dialog;
    dialog.resize(640, 420);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // These spies sit on the panel's own signals, while the self-test spy sits on the dialog's.
    QSignalSpy done(panelOf(dialog), &TextToSpeechKokoroInstallPythonWidget::installDone);
    QSignalSpy failed(panelOf(dialog), &TextToSpeechKokoroInstallPythonWidget::installFailed);
    QSignalSpy tested(&dialog, &TextToSpeechKokoroInstallPythonDialog::selfTestFinished);
    auto close = closeButton(dialog);
    dialog.setModules({u"espeak-ng"_s, u"kokoro"_s, u"torch"_s});
    dialog.startInstall();
    QVERIFY(!close->isEnabled());
    // Real venv creation and pip can be slow, hence the two-minute limit.
    QTRY_VERIFY_WITH_TIMEOUT(done.count() + failed.count() == 1, 120000);
    QVERIFY(close->isEnabled());

    const QStringList lines = logLines(dialog);
    QCOMPARE(
        lines.mid(0, 4),
        QStringList({u"espeak-ng is missing. Please install it with your package manager."_s, u"Creating the python virtual environment…"_s,
                     u"Python virtual environment created."_s, u"Installing modules: kokoro, torch"_s}));
    // torch's wheel exists in both rows, so torch installs even when kokoro fails.
    QVERIFY2(lines.contains(u"Successfully installed torch-0.1"_s), qPrintable(lines.join(u'\n')));
    if (!succeeds) {
        // pip's real words do not name what it was asked to install; the log does.
        QCOMPARE(lines.mid(lines.size() - 3),
                 QStringList({u"Unable to install kokoro."_s, u"Unable to install module. Exit code: 1"_s, u"Installation failed."_s}));
        QCOMPARE(failed.count(), 1);
        QVERIFY(tested.isEmpty());
        return;
    }
    QVERIFY(lines.contains(u"Successfully installed kokoro-0.1"_s));
    QVERIFY(lines.contains(u"Installation done."_s));
    QCOMPARE(done.count(), 1);
    QTRY_COMPARE(tested.count(), 1);
    // selfTestFinished carries a success flag and the same line that was logged.
    QCOMPARE(tested.constFirst(), QVariantList({true, worksLine(u"af_heart"_s)}));
    // The self-test line comes directly after "Installation done." with nothing between.
    QCOMPARE(logLines(dialog).mid(lines.indexOf(u"Installation done."_s)), QStringList({u"Installation done."_s, worksLine(u"af_heart"_s)}));

    // Saved where EARLOBE_SCREENSHOT_DIR points, for a person to look at.
    const QString folder = Screenshots::folder();
    // An empty folder means no screenshot is wanted, so the test stops here.
    if (folder.isEmpty())
        return;
    // Three voices are ticked so the picture shows a multi-voice selection.
    dialog.findChild<TextToSpeechKokoroVoiceComboBox *>()->setSelectedVoices({u"af_heart"_s, u"bf_emma"_s, u"ff_siwis"_s});
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(dialog.grab().save(folder + "/kokoro-install-dialog.png"_L1));
}

void tst_TextToSpeechKokoroInstallPythonDialog::accessibleNames()
{
    TextToSpeechKokoroInstallPythonDialog dialog;
    auto log = dialog.findChild<QPlainTextEdit *>(u"mPlainTextEdit"_s);
    QCOMPARE(QAccessible::queryAccessibleInterface(log)->text(QAccessible::Name), u"Installation log"_s);

    // The chooser is named by the label before it, the way a reader on this desktop finds it.
    auto chooser = dialog.findChild<TextToSpeechKokoroVoiceComboBox *>(u"mKokoroVoiceComboBox"_s);
    // The chooser has exactly one Label relation, and its name is the visible label text.
    const auto labels = QAccessible::queryAccessibleInterface(chooser)->relations(QAccessible::Label);
    QCOMPARE(labels.size(), 1);
    QCOMPARE(labels.constFirst().first->text(QAccessible::Name), u"Select Voice(s):"_s);

    // Both buttons must report the Button role and a non-empty accessible name and description.
    for (QPushButton *widget : {downloadButton(dialog), dialog.findChild<QPushButton *>(u"mTestButton"_s)}) {
        const QString name = widget->text();
        QAccessibleInterface *button = QAccessible::queryAccessibleInterface(widget);
        QCOMPARE(button->role(), QAccessible::Button);
        QVERIFY2(!button->text(QAccessible::Name).isEmpty(), qPrintable(name));
        QVERIFY2(!button->text(QAccessible::Description).isEmpty(), qPrintable(name));
    }
    // The Close button's accessible name is its text without the mnemonic ampersand.
    QCOMPARE(QAccessible::queryAccessibleInterface(closeButton(dialog))->text(QAccessible::Name), qtCloseText().remove(u'&'));
}

void tst_TextToSpeechKokoroInstallPythonDialog::keyboardOnlyDownload()
{
    const QByteArray scenario = withSelfTest(R"("download":[{"sleep":300},{"raw":"{\"type\":\"downloading\",\"file\":\"x\"}\n"}])");
    QVERIFY(mEnvironment->setScenario(scenario));
    TextToSpeechKokoroInstallPythonDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.activateWindow();
    dialog.findChild<QPlainTextEdit *>(u"mPlainTextEdit"_s)->setFocus();
    // Waits for focus to arrive, since window activation can lag behind exposure.
    QTRY_VERIFY(QApplication::focusWidget());

    // The download button has no object name, so it appears in the expected order by its text.
    QCOMPARE(tabOrder(),
             (QStringList{u"mPlainTextEdit"_s, u"mKokoroVoiceComboBox"_s, u"Download Voice(s)"_s, u"mTestButton"_s, u"mCloseButton"_s}));

    // Tab to the chooser, open it, tick the second voice, close it, Tab to the button, press it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    auto chooser = dialog.findChild<TextToSpeechKokoroVoiceComboBox *>(u"mKokoroVoiceComboBox"_s);
    QVERIFY(chooser->hasFocus());
    // Space opens the chooser's popup.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QTRY_VERIFY(chooser->view()->isVisible());
    // Down then Space ticks the second row, and Escape closes the popup while keeping the tick.
    QTest::keyClick(chooser->view(), Qt::Key_Down);
    QTest::keyClick(chooser->view(), Qt::Key_Space);
    QTest::keyClick(chooser->view(), Qt::Key_Escape);
    QTRY_VERIFY(!chooser->view()->isVisible());
    // Row 1's data is the voice identifier that selectedVoices and the helper's arguments use.
    const QString voice = chooser->itemData(1).toString();
    QCOMPARE(chooser->selectedVoices(), QStringList{voice});

    // The recorder starts after the chooser steps, so only events from the download are counted.
    AccessibilityRecorder recorder;
    QTRY_VERIFY(chooser->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), downloadButton(dialog));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QVERIFY(!closeButton(dialog)->isEnabled());
    auto panel = panelOf(dialog);
    // The panel's accessible description is set as soon as the download starts.
    QCOMPARE(panel->accessibleDescription(), u"Downloading voices…"_s);
    // Escape cannot close the window while the download runs.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QVERIFY(dialog.isVisible());
    QTRY_COMPARE(panel->accessibleDescription(), u"Download Voices done."_s);
    QCOMPARE(mEnvironment->startArguments().value(0), u"download --json model "_s + voice);
    // Exactly two description changes, at the start and at the end. A successful download raises
    // no Alert.
    QCOMPARE(recorder.eventsOf(panel, QAccessible::DescriptionChanged).size(), 2);
    QVERIFY(!recorder.hasEvent(panel, QAccessible::Alert));
}

void tst_TextToSpeechKokoroInstallPythonDialog::installStatusIsAnnounced_data()
{
    QTest::addColumn<QByteArray>("venvExit");
    QTest::addColumn<QByteArray>("pipFail");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("alert");
    // alert is true only for the failing rows, which also print the registered warning.
    QTest::newRow("installation succeeds") << "0"_ba << QByteArray() << u"Installation done."_s << false;
    QTest::newRow("environment fails") << "1"_ba << QByteArray() << u"Unable to create the python virtual environment."_s << true;
    QTest::newRow("a module fails") << "0"_ba << "kokoro"_ba << u"Installation failed."_s << true;
}

void tst_TextToSpeechKokoroInstallPythonDialog::installStatusIsAnnounced()
{
    QFETCH(QByteArray, venvExit);
    QFETCH(QByteArray, pipFail);
    QFETCH(QString, status);
    QFETCH(bool, alert);

    qputenv("FAKE_VENV_EXIT", venvExit);
    qputenv("FAKE_PIP_FAIL", pipFail);
    if (alert)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^(Unable to create venv|\"?Unable to install module)"_s));
    TextToSpeechKokoroInstallPythonDialog dialog;
    QSignalSpy done(&dialog, &TextToSpeechKokoroInstallPythonDialog::installDone);
    QSignalSpy failed(&dialog, &TextToSpeechKokoroInstallPythonDialog::installFailed);
    auto panel = panelOf(dialog);
    AccessibilityRecorder recorder;
    dialog.setModules({u"kokoro"_s});
    dialog.startInstall();
    // The "Installing" description is set as soon as startInstall is called.
    QCOMPARE(panel->accessibleDescription(), u"Installing read-aloud…"_s);
    QTRY_COMPARE(done.count() + failed.count(), 1);
    QCOMPARE(panel->accessibleDescription(), status);
    // The description changes twice, and only a failure raises an Alert on the panel.
    QCOMPARE(recorder.eventsOf(panel, QAccessible::DescriptionChanged).size(), 2);
    QCOMPARE(recorder.hasEvent(panel, QAccessible::Alert), alert);
    // Waits until no self-test runs before the dialog is destroyed.
    QTRY_VERIFY(!panel->isTesting());
}

// QTEST_MAIN creates the QApplication these widget tests need, then runs every slot.
QTEST_MAIN(tst_TextToSpeechKokoroInstallPythonDialog)
#include "tst_texttospeechkokoroinstallpythondialog.moc"
