/*
 * Checks that the Kokoro read-aloud banner and install dialog show German text when the process
 * runs in a German locale. main sets the language variables before QApplication starts.
 * initTestCase sets the C locale and installs Qt's German qtbase catalogue, so the dialog's
 * standard Close button is translated too. init gives each test a fresh FakeHelperEnvironment with
 * the fake helper and a kokoro venv, and cleanup destroys it. downloadMessages scripts the helper
 * through a scenario, clicks the download button and compares the first log lines, including the
 * singular and plural endings.
 */
#include "fakehelperenvironment.h"
#include "screenshots.h"

#include <texttospeechkokoroinstallmessagewidget.h>
#include <texttospeechkokoroinstallpythondialog.h>
#include <texttospeechkokoroinstallpythonwidget.h>
#include <texttospeechkokorovoicecombobox.h>

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLayout>
#include <QLibraryInfo>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTranslator>

#include <clocale>
#include <memory>

using namespace Qt::Literals::StringLiterals;
using namespace TextEditTextToSpeech;

// The read-aloud set-up widgets in a German session: the libraries find the catalogues the
// build compiled beside them, with no binding by the test, and Qt's own buttons are German
// because the test loads Qt's catalogue as a host does.
class tst_LarynxSetupGerman : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void banner();
    void dialog();
    void downloadMessages_data();
    void downloadMessages();

private:
    std::unique_ptr<FakeHelperEnvironment> mEnvironment;
    // Kept as a member so it outlives every test: installTranslator keeps only a pointer to it.
    QTranslator mQtTranslator;
};

namespace
{
// Splitting an empty QString yields one empty string, so an empty log is returned as an empty
// list, which keeps the size checks counting zero lines.
QStringList logLines(const QDialog &dialog)
{
    const QString text = dialog.findChild<QPlainTextEdit *>(u"mPlainTextEdit"_s)->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(u'\n');
}

// The voice row has no object name, so it is reached by position: item 1 of the panel's layout.
// Reordering the panel's layout breaks this and every lookup built on it.
QLayout *voiceLayout(const QDialog &dialog)
{
    return dialog.findChild<TextToSpeechKokoroInstallPythonWidget *>(u"mKokoroInstallPythonWidget"_s)->layout()->itemAt(1)->layout();
}
} // namespace

void tst_LarynxSetupGerman::initTestCase()
{
    // setlocale returns null when the locale is not installed. The test is skipped then, because
    // no German strings could appear.
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
        QSKIP("The de_DE.UTF-8 locale is not installed (scripts/install-dependencies generates it)");
    // Loads qtbase_de from Qt's own translation folder. Once installed, QDialogButtonBox's Close
    // button reads "Schließen", which the dialog test checks.
    QVERIFY2(mQtTranslator.load(QLocale(QLocale::German), u"qtbase"_s, u"_"_s, QLibraryInfo::path(QLibraryInfo::TranslationsPath)),
             "Qt's German catalogue is not installed (qt6-translations-l10n)");
    QCoreApplication::installTranslator(&mQtTranslator);
}

void tst_LarynxSetupGerman::init()
{
    // Rebuilt before every test function and data row, so scenarios set by one row do not carry
    // into the next.
    mEnvironment = std::make_unique<FakeHelperEnvironment>();
    QVERIFY(mEnvironment->installFakeHelper(u"kokoro_helper.py"_s));
    QVERIFY(mEnvironment->createVenv(u"kokoro"_s));
}

void tst_LarynxSetupGerman::cleanup()
{
    // Destroys the environment before the next init builds a new one.
    mEnvironment.reset();
}

void tst_LarynxSetupGerman::banner()
{
    TextToSpeechKokoroInstallMessageWidget banner;
    const auto install = banner.findChild<QAction *>(u"installAction"_s);
    QVERIFY(install);
    QCOMPARE(install->text(), u"Installieren"_s);
}

void tst_LarynxSetupGerman::dialog()
{
    TextToSpeechKokoroInstallPythonDialog dialog;
    QCOMPARE(dialog.windowTitle(), u"Kokoro-Paket installieren"_s);
    const auto close = dialog.findChild<QPushButton *>(u"mCloseButton"_s);
    QVERIFY(close);
    QCOMPARE(close->text(), u"Schließen"_s);
    // Items 0 and 2 of the voice row are the label and the download button. Neither has an object
    // name, so both are found by position.
    QCOMPARE(qobject_cast<QLabel *>(voiceLayout(dialog)->itemAt(0)->widget())->text(), u"Stimme(n) auswählen:"_s);
    QCOMPARE(qobject_cast<QPushButton *>(voiceLayout(dialog)->itemAt(2)->widget())->text(), u"Stimme(n) herunterladen"_s);
    const auto test = dialog.findChild<QPushButton *>(u"mTestButton"_s);
    QVERIFY(test);
    QCOMPARE(test->text(), u"Testen"_s);
}

void tst_LarynxSetupGerman::downloadMessages_data()
{
    QTest::addColumn<QStringList>("voices");
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<QStringList>("lines");

    // A placeholder filled with the file, then the plural form picked by the number of voices.
    const QByteArray downloads = R"({"modes":{"download":[{"raw":"{\"type\":\"downloading\",\"file\":\"voices/af_heart.pt\"}\n"}],)"
                                 R"("selftest":[{"exit":1}]}})";
    // One voice and two voices use the same scenario. Only the count differs, and it picks "wurde"
    // or "wurden" in the closing line.
    QTest::newRow("one voice") << QStringList{u"af_heart"_s} << downloads
                               << QStringList{u"voices/af_heart.pt wird heruntergeladen …"_s, u"Die Stimme wurde heruntergeladen."_s};
    QTest::newRow("two voices") << QStringList{u"af_heart"_s, u"bf_emma"_s} << downloads
                                << QStringList{u"voices/af_heart.pt wird heruntergeladen …"_s, u"Die Stimmen wurden heruntergeladen."_s};
    // With no voice ticked, the helper is given no modes, and only the refusal line is expected.
    QTest::newRow("none ticked") << QStringList() << QByteArray(R"({"modes":{}})")
                                 << QStringList{u"Die Stimmen können nicht heruntergeladen werden."_s};
}

void tst_LarynxSetupGerman::downloadMessages()
{
    QFETCH(QStringList, voices);
    QFETCH(QByteArray, scenario);
    QFETCH(QStringList, lines);

    QVERIFY(mEnvironment->setScenario(scenario));
    TextToSpeechKokoroInstallPythonDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // The voices are ticked directly on the chooser, before the click that starts the download.
    dialog.findChild<TextToSpeechKokoroVoiceComboBox *>()->setSelectedVoices(voices);
    QTest::mouseClick(qobject_cast<QPushButton *>(voiceLayout(dialog)->itemAt(2)->widget()), Qt::LeftButton);
    // Waits until at least the expected number of lines exist, then compares only that prefix.
    // Later lines from the failing self-test are left unchecked.
    QTRY_VERIFY(logLines(dialog).size() >= lines.size());
    QCOMPARE(logLines(dialog).mid(0, lines.size()), lines);
    // The screenshot is taken only for the single-voice row, so the rows do not overwrite the same
    // file.
    if (voices.size() == 1)
        QVERIFY(Screenshots::save(&dialog, u"larynx-install-dialog-de.png"_s));
}

int main(int argc, char **argv)
{
    // The language must be in place before QApplication sets up the locale.
    qputenv("LANGUAGE", "de");
    // LANG and LC_ALL are set too: LC_ALL overrides every locale category, so QLocale's system
    // locale comes out German.
    qputenv("LANG", "de_DE.UTF-8");
    qputenv("LC_ALL", "de_DE.UTF-8");
    QApplication app(argc, argv);
    // Created after QApplication, because its QTranslator member is a QObject that needs the
    // application in place.
    tst_LarynxSetupGerman test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_larynxsetupgerman.moc"
