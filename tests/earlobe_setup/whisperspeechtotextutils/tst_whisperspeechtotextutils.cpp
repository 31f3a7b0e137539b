/*
 * Tests static helpers that find a Python helper script, a python3 interpreter and a virtual
 * environment under the home folder, and that load and save dictation settings in one group of a
 * shared INI file. init() builds a fresh FakeHelperEnvironment before every test row, and
 * cleanup() drops it after; tests reach its home and bin folders and use it to install scripts and
 * create environments. The settings tests check each value twice: through the helper's own load
 * function, and through storedValue(), which reads the file directly. Hand-edited files are
 * written raw by writeRawGroup() to check how the loaders parse text a user could type.
 */
#include "fakehelperenvironment.h"

#include <configgroup.h>
#include <whisperspeechtotextutils.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTest>

#include <limits>
#include <memory>

using namespace Qt::Literals::StringLiterals;

class tst_WhisperSpeechToTextUtils : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void pathsFollowHome();
    void scriptMustBeExecutableOnPath_data();
    void scriptMustBeExecutableOnPath();
    void venvFilesMustExist();
    void pythonVersionPathSearchesPath();
    void fixedNames();
    void settingsRoundTrip_data();
    void settingsRoundTrip();
    void emptyValueDeletesKey_data();
    void emptyValueDeletesKey();
    void hotwordsRoundTrip_data();
    void hotwordsRoundTrip();
    void hotwordsWrittenByHand_data();
    void hotwordsWrittenByHand();
    void endAfterSilence_data();
    void endAfterSilence();

private:
    // Owned per test row: created in init(), destroyed in cleanup(), so each row starts from an
    // empty home and bin folder.
    std::unique_ptr<FakeHelperEnvironment> mEnvironment;
};

using Loader = QString (*)();
using Saver = void (*)(const QString &);

void tst_WhisperSpeechToTextUtils::init()
{
    // init() runs before every data row, so a failed isValid() stops only the row it ran for.
    mEnvironment = std::make_unique<FakeHelperEnvironment>();
    QVERIFY(mEnvironment->isValid());
}

void tst_WhisperSpeechToTextUtils::cleanup()
{
    // Rows depend on this reset: pythonScriptPath() and the load functions are expected to start
    // empty even after an earlier row installed a script or saved a value.
    mEnvironment.reset();
}

void tst_WhisperSpeechToTextUtils::pathsFollowHome()
{
    const QString home = mEnvironment->home();
    QCOMPARE(WhisperSpeechToTextUtils::defaultVenvPath(), home + "/.venv/whisper"_L1);
    QCOMPARE(WhisperSpeechToTextUtils::defaultVenvPython(), home + "/.venv/whisper/bin/python"_L1);
    QCOMPARE(WhisperSpeechToTextUtils::defaultVenvPip(), home + "/.venv/whisper/bin/pip"_L1);

    // A second environment, made while the first still exists, moves home again, and
    // defaultVenvPath() follows it; the path is therefore worked out on each call, not kept from
    // an earlier one.
    FakeHelperEnvironment other;
    QCOMPARE(WhisperSpeechToTextUtils::defaultVenvPath(), other.home() + "/.venv/whisper"_L1);
}

void tst_WhisperSpeechToTextUtils::scriptMustBeExecutableOnPath_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("executable");
    QTest::addColumn<bool>("found");

    // A path is reported only when both hold: the exact name whisper_helper.py and the executable
    // bit. The row named "other name" installs an executable whisper.py, and the expected result
    // is empty.
    QTest::newRow("executable") << u"whisper_helper.py"_s << true << true;
    QTest::newRow("not executable") << u"whisper_helper.py"_s << false << false;
    QTest::newRow("other name") << u"whisper.py"_s << true << false;
}

void tst_WhisperSpeechToTextUtils::scriptMustBeExecutableOnPath()
{
    QFETCH(QString, name);
    QFETCH(bool, executable);
    QFETCH(bool, found);

    // Nothing is installed yet in this row, so the lookup must come back empty first.
    QVERIFY(WhisperSpeechToTextUtils::pythonScriptPath().isEmpty());
    QVERIFY(mEnvironment->installScript(QStringLiteral(FIXTURES_DIR "/fake_helper.py"), name, executable));
    // When found, the result is always binDir() plus the fixed script name, whatever file was
    // copied there.
    const QString expected = found ? mEnvironment->binDir() + "/whisper_helper.py"_L1 : QString();
    QCOMPARE(WhisperSpeechToTextUtils::pythonScriptPath(), expected);
}

void tst_WhisperSpeechToTextUtils::venvFilesMustExist()
{
    // venvPython() and venvPip() report a file only if it exists, while the default* functions
    // return the path either way.
    QVERIFY(WhisperSpeechToTextUtils::venvPython().isNull());
    QVERIFY(WhisperSpeechToTextUtils::venvPip().isNull());

    // An environment folder without an interpreter is no environment.
    QVERIFY(QDir().mkpath(WhisperSpeechToTextUtils::defaultVenvPath() + "/bin"_L1));
    QVERIFY(WhisperSpeechToTextUtils::venvPython().isNull());
    QCOMPARE(WhisperSpeechToTextUtils::defaultVenvPython(), mEnvironment->home() + "/.venv/whisper/bin/python"_L1);

    // createVenv gives the environment an interpreter but no pip, which is why pip is still
    // reported as missing afterwards.
    QVERIFY(mEnvironment->createVenv(u"whisper"_s));
    QCOMPARE(WhisperSpeechToTextUtils::venvPython(), WhisperSpeechToTextUtils::defaultVenvPython());
    QVERIFY(WhisperSpeechToTextUtils::venvPip().isNull());

    // Existence is enough: pip need not be executable to be reported.
    QFile pip(WhisperSpeechToTextUtils::defaultVenvPip());
    QVERIFY(pip.open(QIODevice::WriteOnly));
    pip.close();
    QCOMPARE(WhisperSpeechToTextUtils::venvPip(), WhisperSpeechToTextUtils::defaultVenvPip());

    // Seen at once when the environment goes away.
    QVERIFY(QDir(WhisperSpeechToTextUtils::defaultVenvPath()).removeRecursively());
    // Both lookups check the disk again on every call, so deleting the folder is noticed without
    // any reset.
    QVERIFY(WhisperSpeechToTextUtils::venvPython().isNull());
    QVERIFY(WhisperSpeechToTextUtils::venvPip().isNull());
}

void tst_WhisperSpeechToTextUtils::pythonVersionPathSearchesPath()
{
    // With nothing installed yet the system interpreter is found; once binDir() holds a python3,
    // that one wins, so binDir() comes before /usr/bin on the PATH the environment sets.
    QCOMPARE(WhisperSpeechToTextUtils::pythonVersionPath(), u"/usr/bin/python3"_s);
    QVERIFY(mEnvironment->installScript(FakeHelperEnvironment::systemPython(), u"python3"_s));
    QCOMPARE(WhisperSpeechToTextUtils::pythonVersionPath(), mEnvironment->binDir() + "/python3"_L1);

    // With a PATH that holds no python3, the result is an empty string, not a fallback path.
    qputenv("PATH", "/nonexistent");
    QVERIFY(WhisperSpeechToTextUtils::pythonVersionPath().isEmpty());
}

void tst_WhisperSpeechToTextUtils::fixedNames()
{
    QCOMPARE(WhisperSpeechToTextUtils::pythonVersion(), u"python3"_s);
    QCOMPARE(WhisperSpeechToTextUtils::pythonScript(), u"whisper_helper.py"_s);
    QCOMPARE(WhisperSpeechToTextUtils::requiredModules(), QStringList({u"faster-whisper"_s, u"numpy"_s}));
    QCOMPARE(WhisperSpeechToTextUtils::groupName(), u"WhisperSpeechToText"_s);
}

// Pairs a save and a load function with the key they write, so one test body covers every string
// setting.
struct Setting {
    Saver save;
    Loader load;
    QString key;
};

// One row per string setting; each row's index is what the data functions pass to the tests.
static const Setting settings[] = {
    {&WhisperSpeechToTextUtils::saveModel, &WhisperSpeechToTextUtils::loadModel, u"Model"_s},
    {&WhisperSpeechToTextUtils::saveLanguage, &WhisperSpeechToTextUtils::loadLanguage, u"Language"_s},
    {&WhisperSpeechToTextUtils::saveComputeType, &WhisperSpeechToTextUtils::loadComputeType, u"ComputeType"_s},
    {&WhisperSpeechToTextUtils::saveDevice, &WhisperSpeechToTextUtils::loadDevice, u"Device"_s},
};

static void addSettingRows()
{
    QTest::addColumn<int>("setting");
    // Each row is named after its key and carries only the index into settings.
    for (int i = 0; i < int(std::size(settings)); ++i)
        QTest::newRow(qPrintable(settings[i].key)) << i;
}

// What another process would read from the file right now.
static QString storedValue(const QString &key)
{
    // The full key is group plus key, for example "WhisperSpeechToText/Model". The default
    // "<absent>" tells a missing key apart from one stored as an empty value.
    QSettings file(HostKit::ConfigGroup::configFilePath(), QSettings::IniFormat);
    return file.value(WhisperSpeechToTextUtils::groupName() + u'/' + key, u"<absent>"_s).toString();
}

void tst_WhisperSpeechToTextUtils::settingsRoundTrip_data()
{
    addSettingRows();
}

void tst_WhisperSpeechToTextUtils::settingsRoundTrip()
{
    QFETCH(int, setting);
    const auto &[saveValue, loadValue, key] = settings[setting];

    // The key has not been written in this row, so the loader must return an empty string.
    QCOMPARE(loadValue(), QString());
    // Spaces, double quotes, an equals sign and a non-ASCII letter must survive both the helper's
    // writing and a plain QSettings read.
    const QString value = u"large-v3 \"quoted\" = ü"_s;
    saveValue(value);
    QCOMPARE(loadValue(), value);
    QCOMPARE(storedValue(key), value);
}

void tst_WhisperSpeechToTextUtils::emptyValueDeletesKey_data()
{
    addSettingRows();
}

void tst_WhisperSpeechToTextUtils::emptyValueDeletesKey()
{
    QFETCH(int, setting);
    const auto &[saveValue, loadValue, key] = settings[setting];

    saveValue(u"small"_s);
    QCOMPARE(storedValue(key), u"small"_s);
    // Saving an empty string removes the key instead of storing an empty value.
    saveValue(QString());
    QCOMPARE(storedValue(key), u"<absent>"_s);
    QCOMPARE(loadValue(), QString());
}

void tst_WhisperSpeechToTextUtils::hotwordsRoundTrip_data()
{
    QTest::addColumn<QStringList>("saved");
    QTest::addColumn<QStringList>("loaded");
    QTest::addColumn<QString>("text");

    // loadHotwordsText() joins the entries with ", ", so the stored form cannot be that text:
    // entries that contain commas still load back as whole entries.
    QTest::newRow("one") << QStringList{u"Kubernetes"_s} << QStringList{u"Kubernetes"_s} << u"Kubernetes"_s;
    QTest::newRow("several") << QStringList{u"Kubernetes"_s, u"Anja Müller"_s} << QStringList{u"Kubernetes"_s, u"Anja Müller"_s}
                             << u"Kubernetes, Anja Müller"_s;
    QTest::newRow("commas and quotes inside an entry")
        << QStringList{u"Müller, Anja"_s, u"say \"hi\" = ok"_s} << QStringList{u"Müller, Anja"_s, u"say \"hi\" = ok"_s}
        << u"Müller, Anja, say \"hi\" = ok"_s;
    QTest::newRow("one with a comma") << QStringList{u"Müller, Anja"_s} << QStringList{u"Müller, Anja"_s} << u"Müller, Anja"_s;
    // Entries are trimmed; blank and null entries are dropped, so three inputs load back as one.
    QTest::newRow("blanks trimmed and dropped") << QStringList{u"  Zebra "_s, u" "_s, QString()} << QStringList{u"Zebra"_s} << u"Zebra"_s;
    // A list with nothing left after trimming removes the key and does not leave "old" behind.
    QTest::newRow("nothing left removes the key") << QStringList{u" "_s} << QStringList() << QString();
}

void tst_WhisperSpeechToTextUtils::hotwordsRoundTrip()
{
    QFETCH(QStringList, saved);
    QFETCH(QStringList, loaded);
    QFETCH(QString, text);

    // Seeding "old" makes every row overwrite an existing value.
    WhisperSpeechToTextUtils::saveHotwords({u"old"_s});
    WhisperSpeechToTextUtils::saveHotwords(saved);
    QCOMPARE(WhisperSpeechToTextUtils::loadHotwords(), loaded);
    QCOMPARE(WhisperSpeechToTextUtils::loadHotwordsText(), text);
    // The key is absent exactly when the loaded list is empty.
    QCOMPARE(storedValue(u"Hotwords"_s) == u"<absent>"_s, loaded.isEmpty());
    // The other settings keep their keys and values.
    WhisperSpeechToTextUtils::saveModel(u"small"_s);
    QCOMPARE(WhisperSpeechToTextUtils::loadHotwords(), loaded);
    QCOMPARE(storedValue(u"Model"_s), u"small"_s);
}

// What a user may write into the file with an editor.
static void writeRawGroup(const QByteArray &lines)
{
    // The file is truncated, so it holds only this one group, with the header matching
    // groupName().
    QFile file(HostKit::ConfigGroup::configFilePath());
    QVERIFY(QDir().mkpath(QFileInfo(file).path()));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("[WhisperSpeechToText]\n" + lines + '\n');
}

void tst_WhisperSpeechToTextUtils::hotwordsWrittenByHand_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QStringList>("loaded");

    // An unquoted value with a comma is read as a two-entry list; the backslash escape is the INI
    // form of a non-ASCII letter.
    QTest::newRow("comma list") << "Hotwords=Kubernetes, Anja M\\xfcller"_ba << QStringList{u"Kubernetes"_s, u"Anja Müller"_s};
    QTest::newRow("one word") << "Hotwords=Zebra"_ba << QStringList{u"Zebra"_s};
    // Quoting keeps a value with a comma as a single entry.
    QTest::newRow("quoted with a comma") << R"(Hotwords="M\xfcller, Anja")"_ba << QStringList{u"Müller, Anja"_s};
    // An empty value loads as an empty list.
    QTest::newRow("empty") << "Hotwords="_ba << QStringList();
}

void tst_WhisperSpeechToTextUtils::hotwordsWrittenByHand()
{
    QFETCH(QByteArray, line);
    QFETCH(QStringList, loaded);

    writeRawGroup(line);
    QCOMPARE(WhisperSpeechToTextUtils::loadHotwords(), loaded);
}

void tst_WhisperSpeechToTextUtils::endAfterSilence_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<double>("seconds");

    // An empty line leaves the group without the key; like every value that is not positive and
    // finite, it loads as 0.
    QTest::newRow("absent") << QByteArray() << 0.0;
    QTest::newRow("fraction") << "EndAfterSilence=1.5"_ba << 1.5;
    QTest::newRow("whole") << "EndAfterSilence=3"_ba << 3.0;
    QTest::newRow("zero") << "EndAfterSilence=0"_ba << 0.0;
    QTest::newRow("negative") << "EndAfterSilence=-2"_ba << 0.0;
    QTest::newRow("not a number") << "EndAfterSilence=soon"_ba << 0.0;
    QTest::newRow("infinite") << "EndAfterSilence=inf"_ba << 0.0;
}

void tst_WhisperSpeechToTextUtils::endAfterSilence()
{
    QFETCH(QByteArray, line);
    QFETCH(double, seconds);

    writeRawGroup(line);
    QCOMPARE(WhisperSpeechToTextUtils::loadEndAfterSilence(), seconds);

    // Saving 2.25 overwrites whatever the row wrote by hand.
    WhisperSpeechToTextUtils::saveEndAfterSilence(2.25);
    QCOMPARE(WhisperSpeechToTextUtils::loadEndAfterSilence(), 2.25);
    // The value is stored as plain decimal text.
    QCOMPARE(storedValue(u"EndAfterSilence"_s), u"2.25"_s);
    // Zero, a negative value and NaN each remove the key. 2.25 is saved first on every pass, so
    // each of them must delete a key that exists.
    for (const double off : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        WhisperSpeechToTextUtils::saveEndAfterSilence(2.25);
        WhisperSpeechToTextUtils::saveEndAfterSilence(off);
        QCOMPARE(storedValue(u"EndAfterSilence"_s), u"<absent>"_s);
        QCOMPARE(WhisperSpeechToTextUtils::loadEndAfterSilence(), 0.0);
    }
}

// Runs under a QCoreApplication with no widgets.
QTEST_GUILESS_MAIN(tst_WhisperSpeechToTextUtils)
#include "tst_whisperspeechtotextutils.moc"
