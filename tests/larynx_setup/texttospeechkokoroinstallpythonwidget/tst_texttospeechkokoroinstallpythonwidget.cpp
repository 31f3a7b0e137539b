/*
 * Drives TextToSpeechKokoroInstallPythonWidget through its three kinds of work: installing python
 * modules into a virtual environment, downloading voices and self-testing a voice. The programs it
 * runs are scripted ones that FakeHelperEnvironment places in a temporary home. init() builds that
 * home with a helper, an existing kokoro venv and a scenario whose self-test succeeds, and exports
 * FAKE_PIP_LOG so every pip run leaves a line. Each test wraps its panel in a PanelLog, which
 * records the panel's signals in order and reads its log widget. The test then compares those, the
 * pip log and the helper's recorded start arguments with expected values. Waits use QTRY macros,
 * with ProcessTimeoutMs where several python starts are chained, and cleanup() unsets the
 * variables the tests set.
 */
#include "fakehelperenvironment.h"

#include <texttospeechkokoroinstallpythonwidget.h>
#include <texttospeechkokoroutils.h>
#include <texttospeechkokorovoicecombobox.h>

#include <QBoxLayout>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QTemporaryDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <memory>

using namespace Qt::Literals::StringLiterals;
using namespace TextEditTextToSpeech;

// Declared before the scenario texts: moc misreads some raw string literals, so it must
// have seen the class by the time it meets them.
class tst_TextToSpeechKokoroInstallPythonWidget : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void layout();
    void nothingToInstall_data();
    void nothingToInstall();
    void installOrdersModules_data();
    void installOrdersModules();
    void installFailures_data();
    void installFailures();
    void downloadVoices_data();
    void downloadVoices();
    void oneInstallAtATime();
    void downloadLocksItsButton();
    void testButtonFollowsTheWork();
    void selfTestVoice_data();
    void selfTestVoice();
    void selfTestAfterDownloadUsesItsFirstVoice();
    void realInstallation_data();
    void realInstallation();

private:
    // Puts the fast stand-in for "python3.11 -m venv" first on PATH.
    void useFakeVenvPython();

    // Rebuilt in init() and reset in cleanup(), so each test starts from a fresh home with its own
    // helper, venv and scenario.
    std::unique_ptr<FakeHelperEnvironment> mEnvironment;
    // File that every pip run appends its arguments to, through FAKE_PIP_LOG; it exists only once
    // some pip has run, which nothingToInstall checks to prove pip never started.
    QString mPipLog;
};

namespace
{
// The install runs a fake venv and two fake pips, each a python start: on a loaded machine
// under the sanitizers that takes longer than QTRY's default five seconds.
constexpr int ProcessTimeoutMs = 30000;
// First line of every expected pip log: torch gets its own run with its own index before any other
// module, and tests append the module lines that follow it.
constexpr auto torchRun = "install --index-url https://download.pytorch.org/whl/cpu torch\n";
// Logged in place of a pip run when espeak-ng is among the modules, once however often it is
// listed.
constexpr auto espeakLine = "espeak-ng is missing. Please install it with your package manager.";
// The helper's self-test of any voice: it works, at a quarter of real time.
constexpr auto selfTestWorks = "\"selftest\":[{\"raw\":\"{\\\"type\\\":\\\"stage\\\",\\\"stage\\\":\\\"load\\\"}\\n"
                               "{\\\"type\\\":\\\"result\\\",\\\"ok\\\":true,\\\"device\\\":\\\"cpu\\\",\\\"synthesisSeconds\\\":1.2,"
                               "\\\"audioSeconds\\\":4.8,\\\"realTimeFactor\\\":0.25,\\\"verdict\\\":\\\"smooth\\\"}\\n\"}]";

// A scenario of the given modes, with the self-test that works.
QByteArray withSelfTest(const QByteArray &modes)
{
    // Splices the given modes before the working self-test, adding a comma only when there are
    // some: withSelfTest({}) gives {"modes":{"selftest":[...]}}, while
    // withSelfTest("\"download\":[]") gives {"modes":{"download":[],"selftest":[...]}}.
    return "{\"modes\":{"_ba + modes + (modes.isEmpty() ? "" : ",") + selfTestWorks + "}}";
}

// Log line and selfTestFinished summary for a voice that passed selfTestWorks; its 4.8 s, 1.2 s
// and 0.25 must match that scenario's audioSeconds, synthesisSeconds and realTimeFactor, or every
// comparison with it fails.
QString worksLine(const QString &voice)
{
    return u"Read-aloud works: %1 on CPU, 4.8 s of speech in 1.2 s (real-time factor 0.25): fast enough to read without pauses."_s.arg(voice);
}

// Found by object name: the layout test shows the Test button is named mTestButton while the
// Download button has no name.
QPushButton *testButton(QWidget *panel)
{
    return panel->findChild<QPushButton *>(u"mTestButton"_s);
}

// The Download button has no object name, so it is reached by position: item 1 of the main layout
// is the voice row and item 2 of that row is the button. Returns null if item 1 holds no layout.
QPushButton *downloadButton(QWidget *panel)
{
    auto voiceLayout = panel->layout()->itemAt(1)->layout();
    return voiceLayout ? qobject_cast<QPushButton *>(voiceLayout->itemAt(2)->widget()) : nullptr;
}

// Builds one wheel per distribution name in folder by running make_wheel.py with the system
// python; returns false if the folder cannot be made or at the first build that fails, leaving
// later distributions unbuilt.
bool makeWheels(const QString &folder, const QStringList &distributions)
{
    if (!QDir().mkpath(folder))
        return false;
    for (const QString &distribution : distributions) {
        QProcess maker;
        maker.start(FakeHelperEnvironment::systemPython(), {QStringLiteral(FIXTURES_DIR "/make_wheel.py"), folder, distribution});
        // waitForFinished uses its default timeout, so a timeout, a crash or a non-zero exit all
        // count as a failed build.
        if (!maker.waitForFinished() || maker.exitStatus() != QProcess::NormalExit || maker.exitCode() != 0)
            return false;
    }
    return true;
}
} // namespace

// What a panel did, in order: its signals and every line of its log.
class PanelLog : public QObject
{
public:
    // Connections are made here, so a PanelLog must exist before startInstall() or a click;
    // nothingToInstall depends on it, since both of its signals are emitted inside startInstall()
    // itself.
    explicit PanelLog(TextToSpeechKokoroInstallPythonWidget *panel)
        : mPanel(panel)
    {
        connect(panel, &TextToSpeechKokoroInstallPythonWidget::installInProgress, this, [this](bool status) {
            // Status is stored as text so that a whole sequence of signals compares against a
            // literal list in one QCOMPARE.
            mSignals.append(status ? u"inProgress(true)"_s : u"inProgress(false)"_s);
        });
        connect(panel, &TextToSpeechKokoroInstallPythonWidget::installDone, this, [this] {
            mSignals.append(u"done"_s);
        });
        connect(panel, &TextToSpeechKokoroInstallPythonWidget::installFailed, this, [this] {
            mSignals.append(u"failed"_s);
        });
        connect(panel, &TextToSpeechKokoroInstallPythonWidget::selfTestFinished, this, [this](bool works, const QString &summary) {
            mTests.append((works ? "works:"_L1 : "fails:"_L1) + summary);
        });
    }
    [[nodiscard]] QStringList lines() const
    {
        // Reads the log widget by object name at each call, so it always shows the current text;
        // an empty log gives an empty list, where split would give one empty string.
        const QString text = mPanel->findChild<QPlainTextEdit *>(u"mPlainTextEdit"_s)->toPlainText();
        return text.isEmpty() ? QStringList() : text.split(u'\n');
    }
    [[nodiscard]] bool ended() const
    {
        // Installs emit no inProgress signal, so the end of an install is only visible as done or
        // failed; this is the condition the QTRY waits use.
        return mSignals.contains(u"done"_s) || mSignals.contains(u"failed"_s);
    }
    QStringList mSignals;
    // Each selfTestFinished(), "works:" or "fails:" and the summary.
    QStringList mTests;

private:
    // Not owned; each test declares the panel before its PanelLog, so the log is destroyed first.
    TextToSpeechKokoroInstallPythonWidget *mPanel;
};

void tst_TextToSpeechKokoroInstallPythonWidget::init()
{
    // Any warning fails the test unless it starts with one of the two prefixes excluded by the
    // negative lookahead; tests that expect a warning declare it with ignoreMessage before causing
    // it.
    QTest::failOnWarning(QRegularExpression(u"^(?!QStandardPaths|This plugin does not support).*"_s));
    mEnvironment = std::make_unique<FakeHelperEnvironment>();
    QVERIFY(mEnvironment->installFakeHelper(u"kokoro_helper.py"_s));
    // A ready kokoro venv, so self-tests and downloads work without an install first; the Test
    // button starts enabled because of it.
    QVERIFY(mEnvironment->createVenv(u"kokoro"_s));
    // Default scenario: only a self-test that succeeds, with no download mode.
    QVERIFY(mEnvironment->setScenario(withSelfTest({})));
    mPipLog = mEnvironment->home() + "/pip.log"_L1;
    // Exported so each pip the panel starts can record its run in mPipLog.
    qputenv("FAKE_PIP_LOG", mPipLog.toUtf8());
}

void tst_TextToSpeechKokoroInstallPythonWidget::cleanup()
{
    // Every variable that a test here may set through qputenv is cleared, so one row's pip
    // behaviour or offline settings cannot leak into the next.
    for (const char *name : {"FAKE_PIP_LOG", "FAKE_PIP_OUTPUT", "FAKE_PIP_PRELUDE", "FAKE_PIP_FAIL", "FAKE_VENV_EXIT", "PIP_NO_INDEX",
                             "PIP_FIND_LINKS", "PIP_DISABLE_PIP_VERSION_CHECK"})
        qunsetenv(name);
    // Reset after the variables are cleared; the next init() builds a new environment.
    mEnvironment.reset();
}

void tst_TextToSpeechKokoroInstallPythonWidget::useFakeVenvPython()
{
    // Installs fake_venv_python.py under the name python3.11, so an install finds it when it looks
    // for that interpreter; tests that skip this call run whatever python3.11 is found, as
    // realInstallation does on purpose.
    QVERIFY(mEnvironment->installScript(QStringLiteral(FIXTURES_DIR "/fake_venv_python.py"), u"python3.11"_s));
}

void tst_TextToSpeechKokoroInstallPythonWidget::layout()
{
    // A theme with the one icon the Test button asks for.
    QTemporaryDir themes;
    // The Test button's icon is checked by name, which needs a theme that provides system-run; a
    // red 16x16 PNG in a throwaway theme keeps the check independent of the machine's icons.
    QVERIFY(QDir().mkpath(themes.filePath(u"test-theme/16x16/actions"_s)));
    QVERIFY(FakeHelperEnvironment::writeFile(themes.filePath(u"test-theme/index.theme"_s),
                                             "[Icon Theme]\nName=test-theme\nDirectories=16x16/actions\n\n"
                                             "[16x16/actions]\nSize=16\nType=Fixed\n"));
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QVERIFY(image.save(themes.filePath(u"test-theme/16x16/actions/system-run.png"_s)));
    const QStringList oldPaths = QIcon::themeSearchPaths();
    const QString oldTheme = QIcon::themeName();
    QIcon::setThemeSearchPaths({themes.path()});
    QIcon::setThemeName(u"test-theme"_s);
    // Restores the global theme even when a QVERIFY below returns early, so later tests see the
    // original icons.
    const auto restoreTheme = qScopeGuard([&] {
        QIcon::setThemeSearchPaths(oldPaths);
        QIcon::setThemeName(oldTheme);
    });

    TextToSpeechKokoroInstallPythonWidget panel;
    // A new panel starts with no modules and, below, no selected voice.
    QVERIFY(panel.modules().isEmpty());
    auto mainLayout = qobject_cast<QVBoxLayout *>(panel.layout());
    QVERIFY(mainLayout);
    QCOMPARE(mainLayout->objectName(), u"mainLayout"_s);
    QCOMPARE(mainLayout->contentsMargins(), QMargins(0, 0, 0, 0));
    // Exactly the log, then the voice row; downloadButton() and testButton() rely on this order.
    QCOMPARE(mainLayout->count(), 2);

    auto log = qobject_cast<QPlainTextEdit *>(mainLayout->itemAt(0)->widget());
    QVERIFY(log && log->objectName() == "mPlainTextEdit"_L1);
    QVERIFY(log->isReadOnly());
    QVERIFY(log->toPlainText().isEmpty());

    auto voiceLayout = qobject_cast<QHBoxLayout *>(mainLayout->itemAt(1)->layout());
    QVERIFY(voiceLayout);
    QVERIFY(voiceLayout->objectName().isEmpty());
    QCOMPARE(voiceLayout->contentsMargins(), QMargins(0, 0, 0, 0));
    // Label, chooser, Download and Test, in that order.
    QCOMPARE(voiceLayout->count(), 4);
    auto label = qobject_cast<QLabel *>(voiceLayout->itemAt(0)->widget());
    QVERIFY(label && label->objectName().isEmpty());
    QCOMPARE(label->text(), u"Select Voice(s):"_s);
    auto chooser = qobject_cast<TextToSpeechKokoroVoiceComboBox *>(voiceLayout->itemAt(1)->widget());
    QVERIFY(chooser && chooser->objectName() == "mKokoroVoiceComboBox"_L1);
    // Only the chooser has a stretch, so extra width goes to it.
    QCOMPARE(voiceLayout->stretch(1), 1);
    QCOMPARE(chooser->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(chooser->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QVERIFY(chooser->selectedVoices().isEmpty());
    auto button = qobject_cast<QPushButton *>(voiceLayout->itemAt(2)->widget());
    QVERIFY(button && button->objectName().isEmpty());
    QCOMPARE(button->text(), u"Download Voice(s)"_s);
    // Unlike Test, Download carries no icon.
    QVERIFY(button->icon().isNull());
    QVERIFY(button->isEnabled());
    auto test = qobject_cast<QPushButton *>(voiceLayout->itemAt(3)->widget());
    QVERIFY(test && test->objectName() == "mTestButton"_L1);
    QCOMPARE(test->text(), u"Test"_s);
    QCOMPARE(test->icon().name(), u"system-run"_s);
    // Enabled because init() created a venv; testButtonFollowsTheWork shows it disabled when there
    // is none.
    QVERIFY(test->isEnabled());
    QVERIFY(!panel.isTesting());
    // Both the label and the button belong to the panel, not to a window of their own.
    QCOMPARE(label->parentWidget(), &panel);
    QCOMPARE(button->parentWidget(), &panel);
    QCOMPARE(test->parentWidget(), &panel);
}

void tst_TextToSpeechKokoroInstallPythonWidget::nothingToInstall_data()
{
    QTest::addColumn<QStringList>("modules");
    QTest::addColumn<QStringList>("lines");
    // An empty list still logs that there is nothing to install.
    QTest::newRow("no module at all") << QStringList() << QStringList{u"Nothing to install."_s};
    QTest::newRow("only espeak-ng") << QStringList{u"espeak-ng"_s} << QStringList{QString::fromUtf8(espeakLine), u"Nothing to install."_s};
    // Duplicates are collapsed before the espeak-ng line is written, so it appears once.
    QTest::newRow("espeak-ng twice is told once")
        << QStringList{u"espeak-ng"_s, u"espeak-ng"_s} << QStringList{QString::fromUtf8(espeakLine), u"Nothing to install."_s};
}

void tst_TextToSpeechKokoroInstallPythonWidget::nothingToInstall()
{
    QFETCH(QStringList, modules);
    QFETCH(QStringList, lines);

    useFakeVenvPython();
    TextToSpeechKokoroInstallPythonWidget panel;
    PanelLog log(&panel);
    panel.setModules(modules);
    QCOMPARE(panel.modules(), modules);
    panel.startInstall();
    // Both signals come from within the call, so the dialog sees the end at once.
    QCOMPARE(log.mSignals, QStringList({u"inProgress(false)"_s, u"done"_s}));
    QCOMPARE(log.lines(), lines);
    // Gives any late signal or process time to appear before the checks below.
    QTest::qWait(200);
    // No environment job ran: the existing environment is untouched, and pip never ran.
    QVERIFY(QFileInfo(mEnvironment->home() + "/.venv/kokoro/bin/python"_L1).isSymLink());
    QVERIFY(!QFile::exists(mPipLog));
    // Still two after the wait: no late signal followed.
    QCOMPARE(log.mSignals.size(), 2);
    // Nothing was installed, so there is nothing new to test.
    QVERIFY(log.mTests.isEmpty());
    // The helper was not started at all, not even for a self-test.
    QVERIFY(mEnvironment->startArguments().isEmpty());
}

void tst_TextToSpeechKokoroInstallPythonWidget::installOrdersModules_data()
{
    QTest::addColumn<QStringList>("modules");
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QByteArray>("pipRuns");
    // pipRuns is the exact pip log: torch first with its own index, then kokoro, then extra
    // modules in the order given, one run each; espeak-ng never gets a run.
    QTest::newRow("espeak-ng is reported and never reaches pip")
        << QStringList{u"espeak-ng"_s, u"kokoro"_s, u"torch"_s} << u"kokoro, torch"_s << QByteArray(torchRun) + "install kokoro\n";
    // Even when only numpy is asked for, kokoro and torch are added ahead of it.
    QTest::newRow("an extra module follows the required ones")
        << QStringList{u"numpy"_s} << u"kokoro, torch, numpy"_s << QByteArray(torchRun) + "install kokoro\ninstall numpy\n";
    // Duplicates are dropped and spelling is kept as given: torch, Numpy, espeak-ng, kokoro, Numpy
    // becomes kokoro, torch, Numpy for the log and torch, kokoro, Numpy for pip.
    QTest::newRow("duplicates and case") << QStringList{u"torch"_s, u"Numpy"_s, u"espeak-ng"_s, u"kokoro"_s, u"Numpy"_s}
                                         << u"kokoro, torch, Numpy"_s << QByteArray(torchRun) + "install kokoro\ninstall Numpy\n";
}

void tst_TextToSpeechKokoroInstallPythonWidget::installOrdersModules()
{
    QFETCH(QStringList, modules);
    QFETCH(QString, installed);
    QFETCH(QByteArray, pipRuns);

    useFakeVenvPython();
    // pip's own output with blanks around it, after a read of white space alone: only the
    // text reaches the log, and no empty line.
    qputenv("FAKE_PIP_PRELUDE", " \n\t\n");
    // {module} stands for each module's name, giving the Collecting and Successfully installed
    // lines expected below; blanks and empty lines around them must not reach the log.
    qputenv("FAKE_PIP_OUTPUT", "  \n\n   Collecting {module}\nSuccessfully installed {module}\n\n");
    TextToSpeechKokoroInstallPythonWidget panel;
    PanelLog log(&panel);
    panel.setModules(modules);
    panel.startInstall();
    // An installation does not announce itself: the dialog locks its button on its own.
    QVERIFY(log.mSignals.isEmpty());
    QTRY_VERIFY(log.ended());

    QStringList expected;
    // The espeak-ng notice comes before anything the environment job writes.
    if (modules.contains(u"espeak-ng"_s))
        expected += QString::fromUtf8(espeakLine);
    expected +=
        {u"Creating the python virtual environment…"_s, u"Python virtual environment created."_s, u"Installing modules: "_s + installed};
    // torch is installed first whatever the order shown.
    for (const QByteArray &run : pipRuns.trimmed().split('\n')) {
        // The module is the last word of each pip-log line: "install kokoro" gives kokoro, and the
        // torch run's last word is torch.
        const QString module = QString::fromUtf8(run.split(' ').constLast());
        expected += {u"Collecting "_s + module, u"Successfully installed "_s + module};
    }
    // The installation that ended well is tested at once, with the default voice.
    expected += {u"Installation done."_s, u"Loading the voice af_heart…"_s, worksLine(u"af_heart"_s)};
    // The self-test ends after installDone, so its result is awaited on its own before the log is
    // read.
    QTRY_COMPARE(log.mTests, QStringList{"works:"_L1 + worksLine(u"af_heart"_s)});
    const QStringList lines = log.lines();
    QVERIFY2(lines == expected, qPrintable(lines.join(u" | "_s)));
    // Only done: the install emits no inProgress signal.
    QCOMPARE(log.mSignals, QStringList{u"done"_s});
    QCOMPARE(FakeHelperEnvironment::readFile(mPipLog), pipRuns);
    // The panel keeps the list as set, duplicates and espeak-ng included; only the install run
    // works on a cleaned copy.
    QCOMPARE(panel.modules(), modules);
}

void tst_TextToSpeechKokoroInstallPythonWidget::installFailures_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QStringList>("tail");
    QTest::addColumn<QByteArray>("pipRuns");
    // The two lines the panel writes whenever the environment cannot be created.
    const QStringList venvFailed{u"Creating the python virtual environment…"_s, u"Unable to create the python virtual environment."_s};
    // The log says why, in venv's own last words.
    QTest::newRow("environment cannot be created")
        << u"venv fails"_s << u"^Unable to create venv"_s
        << QStringList{venvFailed.constFirst(), u"venv failed on purpose"_s, venvFailed.constLast()} << QByteArray();
    // With no python3.11 the job cannot start at all, so venv writes nothing and only the panel's
    // two lines remain.
    QTest::newRow("no python3.11 on PATH") << u"no interpreter"_s << u"^Impossible to start TextToSpeechKokoroInstallPythonEvenvJob$"_s
                                           << venvFailed << QByteArray();
    // The warning pattern allows an optional leading quote. The failing pip still prints its
    // output before exiting with 1, so pip's line comes first, then the panel's three lines.
    QTest::newRow("a module cannot be installed") << u"kokoro fails"_s << u"^\"?Unable to install module. Exit code: 1"_s
                                                  << QStringList{u"Successfully installed kokoro"_s, u"Unable to install kokoro."_s,
                                                                 u"Unable to install module. Exit code: 1"_s, u"Installation failed."_s}
                                                  << QByteArray(torchRun) + "install kokoro\n";
}

void tst_TextToSpeechKokoroInstallPythonWidget::installFailures()
{
    QFETCH(QString, situation);
    QFETCH(QString, warning);
    QFETCH(QStringList, tail);
    QFETCH(QByteArray, pipRuns);

    if (situation == "no interpreter"_L1) {
        // pip and the helper are not needed; only the folder of the test's own programs stays.
        qputenv("PATH", QFile::encodeName(mEnvironment->binDir()));
        QVERIFY(TextToSpeechKokoroUtils::pythonVersionPath().isEmpty());
    } else {
        useFakeVenvPython();
    }
    if (situation == "venv fails"_L1)
        qputenv("FAKE_VENV_EXIT", "1");
    if (situation == "kokoro fails"_L1)
        qputenv("FAKE_PIP_FAIL", "kokoro");
    // Declared before the panel is created, because init() made every other warning fatal.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    TextToSpeechKokoroInstallPythonWidget panel;
    PanelLog log(&panel);
    panel.setModules({u"kokoro"_s, u"torch"_s, u"numpy"_s});
    panel.startInstall();
    QTRY_VERIFY(log.ended());
    const QStringList lines = log.lines();
    // Only the last tail.size() lines are compared, since what comes before them depends on the
    // row.
    QVERIFY2(lines.mid(lines.size() - tail.size()) == tail, qPrintable(lines.join(u" | "_s)));
    // Gives a late signal or a further pip run time to show up.
    QTest::qWait(200);
    QCOMPARE(log.mSignals, QStringList{u"failed"_s});
    // A failed install is never self-tested.
    QVERIFY(log.mTests.isEmpty());
    // Nothing after the failure: numpy is never attempted.
    QCOMPARE(FakeHelperEnvironment::readFile(mPipLog), pipRuns);
}

void tst_TextToSpeechKokoroInstallPythonWidget::downloadVoices_data()
{
    QTest::addColumn<QStringList>("ticked");
    QTest::addColumn<QByteArray>("actions");
    QTest::addColumn<QString>("arguments");
    QTest::addColumn<QStringList>("warnings");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("voices downloaded")
        << QStringList{u"bf_emma"_s, u"af_heart"_s, u"zz_unknown"_s}
        << R"({"raw":"{\"type\":\"downloading\",\"file\":\"kokoro-v1_0.pth\"}\n{\"type\":\"progress\",\"index\":1,\"total\":3}\n"},)"
           R"({"sleep":200},{"raw":"{\"type\":\"downloading\",\"file\":\"voices/af_heart.pt\"}\n{\"type\":\"finished\"}\n"})"_ba
        // The chooser's order, not the order of ticking.
        << u"download --json model af_heart bf_emma"_s << QStringList()
        << QStringList{u"Downloading kokoro-v1_0.pth…"_s, u"Downloading voices/af_heart.pt…"_s, u"Download Voices done."_s,
                       u"Loading the voice af_heart…"_s, worksLine(u"af_heart"_s)};
    // The error event gives a warning and a log line; standard error is trimmed and its blank
    // lines dropped, leaving "OSError: disk full", and exit 2 fails the download.
    QTest::newRow("helper fails") << QStringList{u"af_heart"_s, u"ff_siwis"_s}
                                  << R"({"raw":"{\"type\":\"error\",\"file\":\"voices/ff_siwis.pt\",\"message\":\"not found\"}\n"},)"
                                     R"({"stderr":"  \n OSError: disk full\n\n"},{"exit":2})"_ba
                                  << u"download --json model af_heart ff_siwis"_s
                                  << QStringList{u"^Unable to download \"voices/ff_siwis.pt\" \"not found\"$"_s,
                                                 u"^Unable to download voices af_heart ff_siwis"_s}
                                  << QStringList{u"Unable to download voices/ff_siwis.pt: not found"_s, u"OSError: disk full"_s,
                                                 u"Unable to download voice."_s};
    // Standard error of white space alone adds no line, leaving only the panel's failure line.
    QTest::newRow("helper fails with nothing on standard error")
        << QStringList{u"af_heart"_s} << R"({"stderr":" \n\t"},{"exit":1})"_ba << u"download --json model af_heart"_s
        << QStringList{u"^Unable to download voices af_heart"_s} << QStringList{u"Unable to download voice."_s};
    // With nothing ticked the job refuses to start, so the helper is never run and no arguments
    // are recorded.
    QTest::newRow("nothing ticked") << QStringList() << R"({"exit":0})"_ba << QString()
                                    << QStringList{u"^Impossible to start TextToSpeechKokoroDownloadVoiceJob$"_s}
                                    << QStringList{u"Unable to download voice."_s};
}

void tst_TextToSpeechKokoroInstallPythonWidget::downloadVoices()
{
    QFETCH(QStringList, ticked);
    QFETCH(QByteArray, actions);
    QFETCH(QString, arguments);
    QFETCH(QStringList, warnings);
    QFETCH(QStringList, lines);

    // Wraps the row's actions as the download mode: {"exit":0} becomes
    // {"modes":{"download":[{"exit":0}],"selftest":[...]}}.
    const QByteArray scenario = withSelfTest("\"download\":[" + actions + ']');
    QVERIFY(mEnvironment->setScenario(scenario));
    for (const QString &warning : std::as_const(warnings))
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    TextToSpeechKokoroInstallPythonWidget panel;
    PanelLog log(&panel);
    auto chooser = panel.findChild<TextToSpeechKokoroVoiceComboBox *>(u"mKokoroVoiceComboBox"_s);
    chooser->setSelectedVoices(ticked);
    auto button = downloadButton(&panel);
    QVERIFY(button);
    // Shown and exposed so the simulated mouse click reaches the button.
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QTest::mouseClick(button, Qt::LeftButton);
    // inProgress(true) arrives inside the click, before any process output.
    QCOMPARE(log.mSignals.constFirst(), u"inProgress(true)"_s);
    QTRY_COMPARE(log.mSignals, QStringList({u"inProgress(true)"_s, u"inProgress(false)"_s}));
    // The download ended: the button is free again.
    QVERIFY(button->isEnabled());
    // The chooser is unlocked again together with the button.
    QVERIFY(chooser->isEnabled());
    // A download that ended well is tested with its first voice; a failed one is not.
    const bool tested = lines.contains(u"Download Voices done."_s);
    QTRY_COMPARE(log.lines(), lines);
    // Test is free again only when the self-test that follows a successful download has ended;
    // after a failure it is free at once.
    QTRY_VERIFY(testButton(&panel)->isEnabled());
    QStringList started;
    if (!arguments.isEmpty())
        started.append(arguments);
    if (tested)
        started.append(u"selftest af_heart"_s);
    // startArguments lists every helper run in order: the download if it started, then the
    // self-test of af_heart if it followed.
    QCOMPARE(mEnvironment->startArguments(), started);
    QTest::qWait(200);
    // Still only the two inProgress signals after the wait.
    QCOMPARE(log.mSignals.size(), 2);
    QCOMPARE(log.mTests.size(), tested ? 1 : 0);
}

namespace
{
// Every "python3.11 -m venv" appends a line to venvLog, then the environment gets a pip
// that blocks on every module until the test touches receivedPath.
bool useBlockingPip(const QString &binDir, const QString &home, const QString &venvLog, const QString &pipLog, const QString &receivedPath)
{
    // The blocking pip is first written to this template, then copied into each new venv.
    const QString pipTemplate = home + "/blocking-pip"_L1;
    if (!FakeHelperEnvironment::writeScriptedPip(pipTemplate, pipLog, receivedPath,
                                                 "wait_for_message()\nout(b'Successfully installed ' + module.encode() + b'\\n')\n"))
        return false;
    // python3.11 -m venv DIR gives $1 "-m", $2 "venv" and $3 DIR. The script logs its arguments,
    // sleeps 0.3 s so a second startInstall falls while the venv is being made, then builds DIR as
    // a venv whose python links to /usr/bin/python3 and whose pip is the blocking copy.
    const QByteArray python = "#!/bin/sh\n"
                              "echo \"$*\" >> '"
        + QFile::encodeName(venvLog)
        + "'\n"
          "sleep 0.3\n"
          "mkdir -p \"$3/bin\" && touch \"$3/pyvenv.cfg\" && ln -s /usr/bin/python3 \"$3/bin/python\" && cp '"
        + QFile::encodeName(pipTemplate) + "' \"$3/bin/pip\"\n";
    const QString path = binDir + "/python3.11"_L1;
    // Owner-only read, write and execute are enough for the panel's process to run it.
    return FakeHelperEnvironment::writeFile(path, python)
        && QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}
} // namespace

void tst_TextToSpeechKokoroInstallPythonWidget::oneInstallAtATime()
{
    const QString venvLog = mEnvironment->home() + "/venv.log"_L1;
    const QString received = mEnvironment->home() + "/received"_L1;
    QVERIFY(useBlockingPip(mEnvironment->binDir(), mEnvironment->home(), venvLog, mPipLog, received));
    TextToSpeechKokoroInstallPythonWidget panel;
    PanelLog log(&panel);
    auto button = downloadButton(&panel);
    panel.setModules({u"kokoro"_s});

    panel.startInstall();
    // isInstalling turns true inside startInstall(), and the Download button is locked at once.
    QVERIFY(panel.isInstalling());
    QVERIFY(!button->isEnabled());
    // Again while the environment is created, then while pip writes into it.
    panel.startInstall();
    // torch in the pip log means the first pip has started, so the next call lands while pip is
    // running.
    QTRY_VERIFY_WITH_TIMEOUT(FakeHelperEnvironment::readFile(mPipLog).contains("torch"), ProcessTimeoutMs);
    panel.startInstall();
    QVERIFY(!button->isEnabled());
    // Each pip gets its message once it has logged its start: sent earlier, it would be
    // taken for a stale one.
    for (qsizetype run = 1; run <= 2; ++run) {
        // Each pip run adds one line: run 1 is torch and run 2 is kokoro.
        QTRY_VERIFY_WITH_TIMEOUT(FakeHelperEnvironment::readFile(mPipLog).count('\n') == run, ProcessTimeoutMs);
        // Creating received releases the waiting pip, which deletes it; waiting for the deletion
        // proves the message was taken before the next round.
        QVERIFY(FakeHelperEnvironment::writeFile(received, {}));
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(received), ProcessTimeoutMs);
    }
    QTRY_VERIFY2_WITH_TIMEOUT(log.ended(),
                              qPrintable(log.lines().join(u'\n') + u"\n--- pip:\n"_s + QString::fromUtf8(FakeHelperEnvironment::readFile(mPipLog))),
                              ProcessTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(log.mTests.size(), 1, ProcessTimeoutMs);
    QTest::qWait(200);

    QCOMPARE(log.mSignals, QStringList{u"done"_s});
    // One venv creation despite three startInstall() calls: the extra calls started nothing.
    QCOMPARE(FakeHelperEnvironment::readFile(venvLog).count('\n'), 1);
    // Two pip runs only, so the extra calls added no modules either.
    QCOMPARE(FakeHelperEnvironment::readFile(mPipLog), QByteArray(torchRun) + "install kokoro\n");
    QCOMPARE(log.lines().count(u"Creating the python virtual environment…"_s), 1);
    // A successful install still ends with its own self-test of af_heart.
    QCOMPARE(log.lines().mid(log.lines().size() - 3),
             QStringList({u"Installation done."_s, u"Loading the voice af_heart…"_s, worksLine(u"af_heart"_s)}));
    QVERIFY(!panel.isInstalling());
    QVERIFY(button->isEnabled());

    // Once ended, an installation may run again.
    panel.startInstall();
    QVERIFY(panel.isInstalling());
    // A second line in the venv log shows the environment was created again.
    QTRY_VERIFY_WITH_TIMEOUT(FakeHelperEnvironment::readFile(venvLog).count('\n') == 2, ProcessTimeoutMs);
    // Runs 3 and 4 are the second install's torch and kokoro, each released the same way.
    for (qsizetype run = 3; run <= 4; ++run) {
        QTRY_VERIFY_WITH_TIMEOUT(FakeHelperEnvironment::readFile(mPipLog).count('\n') == run, ProcessTimeoutMs);
        QVERIFY(FakeHelperEnvironment::writeFile(received, {}));
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(received), ProcessTimeoutMs);
    }
    QTRY_COMPARE_WITH_TIMEOUT(log.mSignals, (QStringList{u"done"_s, u"done"_s}), ProcessTimeoutMs);
}

void tst_TextToSpeechKokoroInstallPythonWidget::downloadLocksItsButton()
{
    // The 400 ms sleep keeps the download running while the extra clicks arrive.
    const QByteArray scenario = withSelfTest(R"("download":[{"sleep":400}])");
    QVERIFY(mEnvironment->setScenario(scenario));
    TextToSpeechKokoroInstallPythonWidget panel;
    PanelLog log(&panel);
    panel.findChild<TextToSpeechKokoroVoiceComboBox *>()->setSelectedVoices({u"af_heart"_s});
    auto button = downloadButton(&panel);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(panel.isDownloading());
    QVERIFY(!button->isEnabled());
    // A click that was already on its way when the button went grey starts nothing.
    button->click();
    // Emitting clicked bypasses the disabled state, so the panel itself must refuse a second
    // download.
    Q_EMIT button->clicked();
    QTRY_COMPARE(log.mSignals, QStringList({u"inProgress(true)"_s, u"inProgress(false)"_s}));
    QVERIFY(!panel.isDownloading());
    QVERIFY(button->isEnabled());
    QTRY_COMPARE(log.mTests.size(), 1);
    // One download and one self-test: neither extra click started anything.
    QCOMPARE(mEnvironment->startArguments(), QStringList({u"download --json model af_heart"_s, u"selftest af_heart"_s}));
}

void tst_TextToSpeechKokoroInstallPythonWidget::testButtonFollowsTheWork()
{
    // The download and the self-test each sleep 500 ms so the locked states can be seen; the
    // self-test then reports notDownloaded and exits with 1.
    const QByteArray scenario = R"({"modes":{"download":[{"sleep":500}],"selftest":[{"sleep":500},{"raw":"{\"type\":\"result\",\"ok\":false,\"problem\":\"notDownloaded\"}\n"},{"exit":1}]}})";
    QVERIFY(mEnvironment->setScenario(scenario));
    {
        // No environment yet: nothing to test.
        QVERIFY(QDir(mEnvironment->home() + "/.venv/kokoro"_L1).removeRecursively());
        TextToSpeechKokoroInstallPythonWidget panel;
        PanelLog log(&panel);
        QVERIFY(!testButton(&panel)->isEnabled());
        // Asked all the same, it says what to do first.
        QTest::ignoreMessage(QtWarningMsg, "Impossible to start TextToSpeechKokoroSelfTestJob");
        panel.startSelfTest();
        QVERIFY(!panel.isTesting());
        // The summary names the missing modules kokoro and torch instead of running anything.
        QCOMPARE(log.mTests, QStringList{u"fails:Read-aloud cannot work yet: python modules are missing (kokoro, torch). Install them first."_s});
        QVERIFY(!testButton(&panel)->isEnabled());
    }
    useFakeVenvPython();
    // Set here and unset at the end of this test, since cleanup() does not clear it.
    qputenv("FAKE_VENV_SLEEP", "300");
    TextToSpeechKokoroInstallPythonWidget panel;
    PanelLog log(&panel);
    auto test = testButton(&panel);
    auto download = downloadButton(&panel);
    QVERIFY(!test->isEnabled());

    // The installation locks it; the environment it leaves makes it usable, and its own
    // test locks it again until that test ends.
    panel.setModules({u"kokoro"_s});
    panel.startInstall();
    QVERIFY(!test->isEnabled());
    // A test asked for during the install starts nothing.
    panel.startSelfTest();
    QVERIFY(!panel.isTesting());
    QTRY_VERIFY(log.ended());
    // Once the install ends, the panel starts its own test: Test is locked and Download stays
    // free.
    QVERIFY(panel.isTesting());
    QVERIFY(!test->isEnabled());
    QVERIFY(download->isEnabled());
    // A second test while one runs starts nothing.
    panel.startSelfTest();
    Q_EMIT test->clicked();
    QTRY_COMPARE(log.mTests.size(), 1);
    QVERIFY(test->isEnabled());
    // Only the self-test after the install ran; the calls made during the install and during that
    // test started nothing.
    QCOMPARE(mEnvironment->startArguments(), QStringList{u"selftest af_heart"_s});

    // A download locks it too, and its own test follows.
    panel.findChild<TextToSpeechKokoroVoiceComboBox *>()->setSelectedVoices({u"bf_emma"_s});
    // A click while Test is locked starts the download, which locks Test until its own test ends.
    download->click();
    QVERIFY(panel.isDownloading());
    QVERIFY(!test->isEnabled());
    panel.startSelfTest();
    QVERIFY(!panel.isTesting());
    QTRY_VERIFY(!panel.isDownloading());
    QVERIFY(panel.isTesting());
    QTRY_COMPARE(log.mTests.size(), 2);
    QVERIFY(test->isEnabled());
    // The notDownloaded result becomes the fails summary, and the same text is the last log line.
    QCOMPARE(log.mTests.constLast(), u"fails:Read-aloud cannot work yet: the voice bf_emma is not downloaded. Download it first."_s);
    QCOMPARE(log.lines().constLast(), u"Read-aloud cannot work yet: the voice bf_emma is not downloaded. Download it first."_s);
    // The download of bf_emma is followed by a self-test of bf_emma, not of af_heart.
    QCOMPARE(mEnvironment->startArguments(),
             QStringList({u"selftest af_heart"_s, u"download --json model bf_emma"_s, u"selftest bf_emma"_s}));
    qunsetenv("FAKE_VENV_SLEEP");
}

void tst_TextToSpeechKokoroInstallPythonWidget::selfTestVoice_data()
{
    QTest::addColumn<QString>("testVoice");
    QTest::addColumn<QStringList>("ticked");
    QTest::addColumn<QString>("tested");
    // The voice tested is the test voice if set, otherwise the first ticked voice in the chooser's
    // order, otherwise af_heart; so jf_alpha and ff_siwis give ff_siwis.
    QTest::newRow("nothing chosen") << QString() << QStringList() << u"af_heart"_s;
    QTest::newRow("the first ticked, in the chooser's order")
        << QString() << QStringList{u"jf_alpha"_s, u"ff_siwis"_s} << u"ff_siwis"_s;
    QTest::newRow("the test voice before the ticked ones") << u"zf_xiaobei"_s << QStringList{u"ff_siwis"_s} << u"zf_xiaobei"_s;
}

void tst_TextToSpeechKokoroInstallPythonWidget::selfTestVoice()
{
    QFETCH(QString, testVoice);
    QFETCH(QStringList, ticked);
    QFETCH(QString, tested);

    TextToSpeechKokoroInstallPythonWidget panel;
    PanelLog log(&panel);
    panel.setTestVoice(testVoice);
    panel.findChild<TextToSpeechKokoroVoiceComboBox *>()->setSelectedVoices(ticked);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    // A click on Test starts the self-test at once.
    QTest::mouseClick(testButton(&panel), Qt::LeftButton);
    QVERIFY(panel.isTesting());
    QTRY_COMPARE(log.mTests, QStringList{"works:"_L1 + worksLine(tested)});
    // The log gets the loading line, then the result.
    QCOMPARE(log.lines(), QStringList({"Loading the voice "_L1 + tested + u'…', worksLine(tested)}));
    QCOMPARE(mEnvironment->startArguments(), QStringList{"selftest "_L1 + tested});
    // A test is neither an installation nor a download: the dialog is never told to lock.
    QVERIFY(log.mSignals.isEmpty());
}

void tst_TextToSpeechKokoroInstallPythonWidget::selfTestAfterDownloadUsesItsFirstVoice()
{
    const QByteArray scenario = withSelfTest(R"("download":[])");
    QVERIFY(mEnvironment->setScenario(scenario));
    TextToSpeechKokoroInstallPythonWidget panel;
    PanelLog log(&panel);
    // The test voice is ignored after a download: the first downloaded voice in the chooser's
    // order, ef_dora, is tested.
    panel.setTestVoice(u"af_heart"_s);
    panel.findChild<TextToSpeechKokoroVoiceComboBox *>()->setSelectedVoices({u"im_nicola"_s, u"ef_dora"_s});
    // An empty download mode lets the download succeed with no output.
    downloadButton(&panel)->click();
    QTRY_COMPARE(log.mTests, QStringList{"works:"_L1 + worksLine(u"ef_dora"_s)});
    QCOMPARE(mEnvironment->startArguments(), QStringList({u"download --json model ef_dora im_nicola"_s, u"selftest ef_dora"_s}));
}

void tst_TextToSpeechKokoroInstallPythonWidget::realInstallation_data()
{
    QTest::addColumn<QStringList>("wheels");
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("every wheel there") << QStringList{u"torch"_s, u"kokoro"_s} << true;
    // Without a torch wheel, pip's offline torch run fails.
    QTest::newRow("torch missing") << QStringList{u"kokoro"_s} << false;
}

void tst_TextToSpeechKokoroInstallPythonWidget::realInstallation()
{
    QFETCH(QStringList, wheels);
    QFETCH(bool, succeeds);

    // The real python3.11 -m venv, then the environment's real pip, offline from local wheels.
    QCOMPARE(TextToSpeechKokoroUtils::pythonVersionPath(), u"/usr/bin/python3.11"_s);
    const QString wheelDir = mEnvironment->home() + "/wheels"_L1;
    QVERIFY(makeWheels(wheelDir, wheels));
    // Well-known pip variables: no package index, wheels only from wheelDir, and no version check,
    // so the run needs no network.
    qputenv("PIP_NO_INDEX", "1");
    qputenv("PIP_FIND_LINKS", wheelDir.toUtf8());
    qputenv("PIP_DISABLE_PIP_VERSION_CHECK", "1");
    // Whatever was there before goes: the job builds the environment from scratch.
    QVERIFY(QDir(mEnvironment->home() + "/.venv/kokoro"_L1).removeRecursively());
    // Only the failing row expects the panel's pip warning.
    if (!succeeds)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^\"?Unable to install module. Exit code: 1"_s));

    TextToSpeechKokoroInstallPythonWidget panel;
    PanelLog log(&panel);
    panel.setModules({u"espeak-ng"_s, u"kokoro"_s, u"torch"_s});
    panel.startInstall();
    // A real venv and real pip runs can take far longer than the other tests, hence 120 s.
    QTRY_VERIFY_WITH_TIMEOUT(log.ended(), 120000);

    const QStringList lines = log.lines();
    QCOMPARE(lines.mid(0, 4),
             QStringList({QString::fromUtf8(espeakLine), u"Creating the python virtual environment…"_s,
                          u"Python virtual environment created."_s, u"Installing modules: kokoro, torch"_s}));
    // No blank line from pip's output reaches the log.
    QVERIFY(!lines.contains(QString()));
    if (succeeds) {
        // make_wheel.py builds version 0.1, as pip's success line shows.
        QVERIFY2(lines.contains(u"Successfully installed torch-0.1"_s), qPrintable(lines.join(u'\n')));
        QVERIFY(lines.contains(u"Successfully installed kokoro-0.1"_s));
        // torch is installed before kokoro, as in the scripted runs.
        QVERIFY(lines.indexOf(u"Successfully installed torch-0.1"_s) < lines.indexOf(u"Successfully installed kokoro-0.1"_s));
        QTRY_COMPARE(log.mTests, QStringList{"works:"_L1 + worksLine(u"af_heart"_s)});
        QCOMPARE(log.lines().mid(log.lines().size() - 3),
                 QStringList({u"Installation done."_s, u"Loading the voice af_heart…"_s, worksLine(u"af_heart"_s)}));
        QCOMPARE(log.mSignals, QStringList{u"done"_s});
        QProcess python;
        // The environment's own python must be able to import both packages after a successful
        // install.
        python.start(TextToSpeechKokoroUtils::venvPython(), {u"-c"_s, u"import kokoro, torch"_s});
        QVERIFY(python.waitForFinished());
        QCOMPARE(python.exitCode(), 0);
    } else {
        // pip's own complaint about torch comes first, then the panel's lines.
        QVERIFY2(lines.filter(u"torch"_s).size() > 1, qPrintable(lines.join(u'\n')));
        // The panel's last two lines end every failed install.
        QCOMPARE(lines.mid(lines.size() - 2), QStringList({u"Unable to install module. Exit code: 1"_s, u"Installation failed."_s}));
        QCOMPARE(log.mSignals, QStringList{u"failed"_s});
        QVERIFY(log.mTests.isEmpty());
        // torch goes first, so kokoro was never attempted.
        QVERIFY(lines.filter(u"kokoro-0.1"_s).isEmpty());
    }
}

// QTEST_MAIN builds the application object that the widgets and the event loop of the QTRY waits
// need.
QTEST_MAIN(tst_TextToSpeechKokoroInstallPythonWidget)
#include "tst_texttospeechkokoroinstallpythonwidget.moc"
