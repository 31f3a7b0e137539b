/*
 * Runs the setup tool's "check" command under a German locale and checks that its output holds
 * expected German lines in the given order. For each data row, check() can build a venv containing
 * a fake helper script that writes a canned JSON answer. It then runs the tool with German locale
 * variables. It compares the exit code with whether the row expects the usable status line, and
 * searches for the expected lines one after another. init() and cleanup() give every row a fresh
 * FakeHelperEnvironment.
 */
#include "fakehelperenvironment.h"
#include "toolrun.h"

#include <QFile>
#include <QTest>

#include <clocale>
#include <memory>

using namespace Qt::Literals::StringLiterals;

// earlobe-larynx-setup run in a German session: it prints the German of the catalogues the
// build compiled, found beside the libraries without any binding by the test.
class tst_SetupToolGerman : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void check_data();
    void check();

private:
    std::unique_ptr<FakeHelperEnvironment> mEnvironment;
};

void tst_SetupToolGerman::initTestCase()
{
    // setlocale returns null when the locale cannot be loaded, so the whole test case is skipped
    // on machines without it.
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
        QSKIP("The de_DE.UTF-8 locale is not installed (scripts/install-dependencies generates it)");
    // Only the probe needs German; the test process itself goes back to the C locale.
    std::setlocale(LC_ALL, "C");
}

void tst_SetupToolGerman::init()
{
    // init runs before each data row, so a venv written by one row never reaches the next.
    mEnvironment = std::make_unique<FakeHelperEnvironment>();
    QVERIFY(mEnvironment->isValid());
}

void tst_SetupToolGerman::cleanup()
{
    mEnvironment.reset();
}

void tst_SetupToolGerman::check_data()
{
    QTest::addColumn<QString>("feature");
    // The helper's answer to "check"; empty for no environment and no helper at all.
    QTest::addColumn<QByteArray>("answer");
    // Lines the output holds, in this order, among others.
    QTest::addColumn<QStringList>("lines");

    // The status line and the hints come from the tool's catalogue, the reasons from the libraries'.
    QTest::newRow("usable, one channel") << u"whisper"_s
                                         << R"({"python": "3.11.2", "sampleRate": 16000, "channels": 1, "available": true, "missing": []})"_ba
                                         << QStringList{u"whisper: nutzbar"_s, u"    Audio: 16000 Hz, 1 Kanal"_s};
    // Two channels use the plural "Kanäle" where one channel uses "Kanal", which tests the
    // catalogue's plural forms.
    QTest::newRow("usable, two channels") << u"whisper"_s
                                          << R"({"python": "3.11.2", "sampleRate": 48000, "channels": 2, "available": true, "missing": []})"_ba
                                          << QStringList{u"whisper: nutzbar"_s, u"    Audio: 48000 Hz, 2 Kanäle"_s};
    QTest::newRow("one module missing") << u"whisper"_s
                                        << R"({"python": "3.11.2", "sampleRate": 16000, "channels": 1, "available": false, "missing": ["numpy"]})"_ba
                                        << QStringList{u"whisper: nicht installiert"_s, u"    Whisper ist nicht installiert. Es fehlt: numpy"_s,
                                                       u"    Zum Beheben führen Sie aus: earlobe-larynx-setup install whisper"_s};
    // The answer names only torch, yet the reason lists "torch, espeak-ng" with the plural
    // "fehlen". The empty espeakNg field adds to the missing list.
    QTest::newRow("two missing") << u"kokoro"_s << R"({"available": false, "missing": ["torch"], "espeakNg": ""})"_ba
                                 << QStringList{u"kokoro: nicht installiert"_s, u"    Kokoro ist nicht installiert. Es fehlen: torch, espeak-ng"_s};
    // Without a missing list, an unavailable feature gets the "reinstall" reason rather than a
    // list of missing pieces.
    QTest::newRow("not usable") << u"kokoro"_s << R"({"available": false, "espeakNg": "/usr/bin/espeak-ng"})"_ba
                                << QStringList{u"    Kokoro ist nicht verwendbar. Bitte installieren Sie es neu."_s};
    // An empty answer makes check() skip building the venv and helper entirely.
    QTest::newRow("nothing set up") << u"whisper"_s << QByteArray()
                                    << QStringList{u"    Whisper ist nicht verwendbar. Bitte installieren Sie es neu."_s};
}

void tst_SetupToolGerman::check()
{
    QFETCH(QString, feature);
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, lines);

    // Rows without an answer leave the environment empty, so the tool finds nothing.
    if (!answer.isEmpty()) {
        QVERIFY(mEnvironment->createVenv(feature));
        const QString script = mEnvironment->binDir() + u'/' + feature + "_helper.py"_L1;
        // The helper answers only when its arguments are exactly ['check']. It prints its sibling
        // .answer file, so the JSON stays outside the script.
        const QByteArray body = "import sys\n"
                                "if sys.argv[1:] == ['check']:\n"
                                "    sys.stdout.write(open(__file__ + '.answer').read())\n";
        QVERIFY(FakeHelperEnvironment::writeFile(script + ".answer"_L1, answer));
        QVERIFY(FakeHelperEnvironment::writeFile(script, body));
        // Owner read, write and execute make the script executable. Without execute permission it
        // could not be run as a program.
        QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    // All three variables are set, so German is selected whichever of them the tool consults.
    QProcessEnvironment german;
    german.insert(u"LANGUAGE"_s, u"de"_s);
    german.insert(u"LANG"_s, u"de_DE.UTF-8"_s);
    german.insert(u"LC_ALL"_s, u"de_DE.UTF-8"_s);
    const ToolRun run = ToolRun::run({u"check"_s, feature}, german);
    // Only a usable feature makes the check succeed.
    QVERIFY2((run.exitCode == 0) == lines.contains(feature + u": nutzbar"_s), run.describe());
    // Each search starts one past the previous match, which enforces the order. For example, if
    // line one matches at 10, line two must start at 11 or later.
    qsizetype from = 0;
    for (const QString &line : lines) {
        const qsizetype at = run.out.indexOf(line, from);
        QVERIFY2(at >= 0, qPrintable(u"missing line \"%1\" in:\n%2"_s.arg(line, QString::fromUtf8(run.describe()))));
        from = at + 1;
    }
}

QTEST_GUILESS_MAIN(tst_SetupToolGerman)

#include "tst_setuptoolgerman.moc"
