/*
 * Shows the installation log, a voice picker and buttons to download voices and test read-aloud,
 * and runs the jobs behind them. Installing creates the python virtual environment, then installs
 * the modules, then runs a self-test. Downloading fetches the ticked voices and then tests the
 * first of them. Three flags, for installing, downloading and testing, are shared by these chains:
 * they stop a second job of a kind from starting, decide which buttons are enabled, and let the
 * host ask whether the window may close. Progress goes to the log, to accessible status
 * announcements and to the widget's own signals.
 */
#include "texttospeechkokoroinstallpythonwidget.h"
#include "texttospeechkokorodownloadvoicejob.h"
#include "texttospeechkokoroinstalljob.h"
#include "texttospeechkokoroinstallpythonevenvjob.h"
#include "texttospeechkokoroselftestjob.h"
#include "texttospeechkokoroutils.h"
#include "texttospeechkokorovoicecombobox.h"

#include <accessiblestatus.h>
#include <translation.h>

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSizePolicy>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace TextEditTextToSpeech
{
namespace
{
// A system program, not a pip module: it can only be reported, never installed here.
constexpr auto espeakNg = "espeak-ng"_L1;

// Takes the list by value and returns the copy without espeak-ng, so mModules itself keeps it for
// the hint in startInstall(). For {"espeak-ng"} it returns an empty list.
QStringList withoutEspeakNg(QStringList modules)
{
    modules.removeAll(espeakNg);
    return modules;
}
} // namespace

// Both buttons are built in the initializer list, so updateDownloadButton() in the body can use
// them.
TextToSpeechKokoroInstallPythonWidget::TextToSpeechKokoroInstallPythonWidget(QWidget *parent)
    : QWidget(parent)
    , mPlainTextEdit(new QPlainTextEdit(this))
    , mKokoroVoiceComboBox(new TextToSpeechKokoroVoiceComboBox(this))
    , mDownloadButton(new QPushButton(HostKit::i18nd(TRANSLATION_DOMAIN, "Download Voice(s)"), this))
    , mTestButton(new QPushButton(QIcon::fromTheme(u"system-run"_s), HostKit::i18ndc(TRANSLATION_DOMAIN, "@action:button", "Test"), this))
{
    auto mainLayout = new QVBoxLayout(this);
    mainLayout->setObjectName(u"mainLayout"_s);
    mainLayout->setContentsMargins(0, 0, 0, 0);

    mPlainTextEdit->setObjectName(u"mPlainTextEdit"_s);
    mPlainTextEdit->setReadOnly(true);
    // Readable line by line from the keyboard, and left again with Tab.
    mPlainTextEdit->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    mPlainTextEdit->setTabChangesFocus(true);
    mPlainTextEdit->setAccessibleName(HostKit::i18ndc(TRANSLATION_DOMAIN, "@label accessible name", "Installation log"));
    mKokoroVoiceComboBox->setObjectName(u"mKokoroVoiceComboBox"_s);
    mainLayout->addWidget(mPlainTextEdit);

    auto voiceLayout = new QHBoxLayout;
    voiceLayout->setContentsMargins(0, 0, 0, 0);
    mainLayout->addLayout(voiceLayout);

    auto label = new QLabel(HostKit::i18nd(TRANSLATION_DOMAIN, "Select Voice(s):"), this);
    // Ties the label to the combo box, which gives the combo box its label for assistive tools.
    label->setBuddy(mKokoroVoiceComboBox);
    voiceLayout->addWidget(label);
    voiceLayout->addWidget(mKokoroVoiceComboBox, 1);

    mDownloadButton->setAccessibleDescription(
        HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:whatsthis", "Downloads the voices ticked in the list of voices."));
    voiceLayout->addWidget(mDownloadButton);
    connect(mDownloadButton, &QPushButton::clicked, this, &TextToSpeechKokoroInstallPythonWidget::downloadVoices);

    mTestButton->setObjectName(u"mTestButton"_s);
    mTestButton->setAccessibleDescription(
        HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:whatsthis", "Speaks a short sentence to show that read-aloud works."));
    voiceLayout->addWidget(mTestButton);
    connect(mTestButton, &QPushButton::clicked, this, &TextToSpeechKokoroInstallPythonWidget::startSelfTest);
    // Run once here so the test button starts disabled when no environment exists yet.
    updateDownloadButton();

    mKokoroVoiceComboBox->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    // Reading order, whatever order the widgets were made in.
    setTabOrder(mPlainTextEdit, mKokoroVoiceComboBox);
    setTabOrder(mKokoroVoiceComboBox, mDownloadButton);
    setTabOrder(mDownloadButton, mTestButton);
}

TextToSpeechKokoroInstallPythonWidget::~TextToSpeechKokoroInstallPythonWidget() = default;

QStringList TextToSpeechKokoroInstallPythonWidget::modules() const
{
    return mModules;
}

void TextToSpeechKokoroInstallPythonWidget::setModules(const QStringList &modules)
{
    mModules = modules;
}

// Every job message passes through here. Text that trims to nothing, such as a lone newline from a
// process, is dropped rather than left as a blank log line.
void TextToSpeechKokoroInstallPythonWidget::appendLog(const QString &text)
{
    const QString line = text.trimmed();
    if (!line.isEmpty())
        mPlainTextEdit->appendPlainText(line);
}

bool TextToSpeechKokoroInstallPythonWidget::isInstalling() const
{
    return mInstalling;
}

bool TextToSpeechKokoroInstallPythonWidget::isDownloading() const
{
    return mDownloading;
}

bool TextToSpeechKokoroInstallPythonWidget::isTesting() const
{
    return mTesting;
}

// Installation wins over download when both run. When only a test runs, nothing is logged.
void TextToSpeechKokoroInstallPythonWidget::reportCloseRefused()
{
    if (mInstalling)
        appendLog(HostKit::i18nd(
            TRANSLATION_DOMAIN, "The window stays open until the installation ends: closing it now would leave a half-built environment."));
    else if (mDownloading)
        appendLog(HostKit::i18nd(TRANSLATION_DOMAIN, "The window stays open until the voice download ends."));
}

// Each flag changes only through its setter, and each setter refreshes the buttons, so the flags
// and the enabled states stay in step.
void TextToSpeechKokoroInstallPythonWidget::setInstalling(bool installing)
{
    mInstalling = installing;
    updateDownloadButton();
}

void TextToSpeechKokoroInstallPythonWidget::setDownloading(bool downloading)
{
    mDownloading = downloading;
    updateDownloadButton();
}

void TextToSpeechKokoroInstallPythonWidget::setTesting(bool testing)
{
    mTesting = testing;
    updateDownloadButton();
}

// Downloading stays possible during a self-test; only the test button waits for the test to end.
void TextToSpeechKokoroInstallPythonWidget::updateDownloadButton()
{
    // A download runs the environment's interpreter, which the installation may be rebuilding.
    mDownloadButton->setEnabled(!mInstalling && !mDownloading);
    // Looked up again each time: the environment appears with the first installation.
    mTestButton->setEnabled(!mInstalling && !mDownloading && !mTesting && TextToSpeechKokoroSelfTestJob().canStart());
}

// mModules, as set with setModules(), decides whether there is anything to install at all.
void TextToSpeechKokoroInstallPythonWidget::startInstall()
{
    // A second environment job would delete the environment the first one's pip writes into.
    if (mInstalling)
        return;
    // espeak-ng in the list only earns a hint about the package manager; it is dropped from
    // everything installed below.
    if (mModules.contains(espeakNg))
        appendLog(HostKit::i18nd(TRANSLATION_DOMAIN, "espeak-ng is missing. Please install it with your package manager."));

    // With only espeak-ng, or an empty list, no job runs and the host hears at once that the work
    // is over and done. For example, {"espeak-ng"} logs the hint and then "Nothing to install.".
    if (withoutEspeakNg(mModules).isEmpty()) {
        appendLog(HostKit::i18nd(TRANSLATION_DOMAIN, "Nothing to install."));
        Q_EMIT installInProgress(false);
        Q_EMIT installDone();
        return;
    }

    appendLog(HostKit::i18nd(TRANSLATION_DOMAIN, "Creating the python virtual environment…"));
    // Set before the job exists, so the buttons are disabled and any further call returns at the
    // guard above.
    setInstalling(true);
    HostKit::setAccessibleStatus(this, HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status", "Installing read-aloud…"));
    auto job = new TextToSpeechKokoroInstallPythonEvenvJob(this);
    // Success chains into installModules(). mInstalling stays true across both jobs, so the
    // buttons stay disabled until the modules are installed too.
    connect(job, &TextToSpeechKokoroInstallPythonEvenvJob::installDone, this, [this] {
        appendLog(HostKit::i18nd(TRANSLATION_DOMAIN, "Python virtual environment created."));
        installModules();
    });
    connect(job, &TextToSpeechKokoroInstallPythonEvenvJob::installMessage, this, &TextToSpeechKokoroInstallPythonWidget::appendLog);
    // The flag is cleared before installFailed() goes out, so a host that retries from its slot is
    // not refused by the guard.
    connect(job, &TextToSpeechKokoroInstallPythonEvenvJob::installFailed, this, [this] {
        appendLog(HostKit::i18nd(TRANSLATION_DOMAIN, "Unable to create the python virtual environment."));
        setInstalling(false);
        HostKit::setAccessibleStatus(this, HostKit::i18nd(TRANSLATION_DOMAIN, "Unable to create the python virtual environment."),
                                     HostKit::StatusUrgency::Alert);
        Q_EMIT installFailed();
    });
    job->start();
}

void TextToSpeechKokoroInstallPythonWidget::installModules()
{
    // The required modules always come first; the host's extra ones follow in its order.
    QStringList modules = TextToSpeechKokoroUtils::requiredModules();
    // Duplicates are skipped and order is kept: required {a, b} and host modules {b, espeak-ng, c}
    // give {a, b, c}.
    for (const QString &module : withoutEspeakNg(mModules)) {
        if (!modules.contains(module))
            modules.append(module);
    }
    // The count fills no placeholder in the English text, so the joined list lands in %2.
    const QString joined = modules.join(", "_L1);
    // i18n: %2 is the list of modules; English says "modules" for any number of them.
    appendLog(HostKit::i18ndp(TRANSLATION_DOMAIN, "Installing modules: %2", "Installing modules: %2", modules.size(), joined));

    // Parented to the widget; the module list must be set before start().
    auto job = new TextToSpeechKokoroInstallJob(this);
    job->setModules(modules);
    connect(job, &TextToSpeechKokoroInstallJob::installMessage, this, &TextToSpeechKokoroInstallPythonWidget::appendLog);
    connect(job, &TextToSpeechKokoroInstallJob::installDone, this, [this] {
        appendLog(HostKit::i18nd(TRANSLATION_DOMAIN, "Installation done."));
        // Cleared before runSelfTest(), which refuses to run while mInstalling is true; in the
        // other order no test would follow an installation.
        setInstalling(false);
        HostKit::setAccessibleStatus(this, HostKit::i18nd(TRANSLATION_DOMAIN, "Installation done."));
        Q_EMIT installDone();
        runSelfTest(testVoice());
    });
    connect(job, &TextToSpeechKokoroInstallJob::installFailed, this, [this] {
        appendLog(HostKit::i18nd(TRANSLATION_DOMAIN, "Installation failed."));
        setInstalling(false);
        HostKit::setAccessibleStatus(this, HostKit::i18nd(TRANSLATION_DOMAIN, "Installation failed."), HostKit::StatusUrgency::Alert);
        Q_EMIT installFailed();
    });
    job->start();
}

void TextToSpeechKokoroInstallPythonWidget::downloadVoices()
{
    // The button is disabled while work runs, but a click may already be queued.
    if (mInstalling || mDownloading)
        return;
    // With nothing ticked the job refuses, and says so through its failure signal like any
    // other failed download.
    auto job = new TextToSpeechKokoroDownloadVoiceJob(this);
    // The ticked voices are captured by value in the handlers below, so the count and the voice
    // tested are those at the click, whatever is ticked when the job ends.
    const QStringList voices = mKokoroVoiceComboBox->selectedVoices();
    job->setVoices(voices);
    setDownloading(true);
    HostKit::setAccessibleStatus(this, HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status", "Downloading voices…"));
    // A download announces itself to the host as work in progress and ends it on either outcome.
    Q_EMIT installInProgress(true);
    connect(job, &TextToSpeechKokoroDownloadVoiceJob::downloadVoicesDone, this, [this, voices] {
        // i18n: English says "Voices" for any number of them.
        appendLog(HostKit::i18ndp(TRANSLATION_DOMAIN, "Download Voices done.", "Download Voices done.", voices.size()));
        setDownloading(false);
        HostKit::setAccessibleStatus(this, HostKit::i18nd(TRANSLATION_DOMAIN, "Download Voices done."));
        Q_EMIT installInProgress(false);
        // What was just fetched is what the user wants to hear working.
        runSelfTest(voices.constFirst());
    });
    connect(job, &TextToSpeechKokoroDownloadVoiceJob::downloadVoicesFailed, this, [this, voices] {
        // i18n: English says "voice" for any number of them, none included.
        appendLog(HostKit::i18ndp(TRANSLATION_DOMAIN, "Unable to download voice.", "Unable to download voice.", voices.size()));
        setDownloading(false);
        HostKit::setAccessibleStatus(this, HostKit::i18nd(TRANSLATION_DOMAIN, "Unable to download voice."), HostKit::StatusUrgency::Alert);
        Q_EMIT installInProgress(false);
    });
    connect(job, &TextToSpeechKokoroDownloadVoiceJob::downloadMessage, this, &TextToSpeechKokoroInstallPythonWidget::appendLog);
    job->start();
}

void TextToSpeechKokoroInstallPythonWidget::setTestVoice(const QString &voice)
{
    mTestVoice = voice;
}

// A voice set with setTestVoice() wins, then the first ticked voice, then af_heart, which is also
// the self-test job's own default.
QString TextToSpeechKokoroInstallPythonWidget::testVoice() const
{
    if (!mTestVoice.isEmpty())
        return mTestVoice;
    const QStringList ticked = mKokoroVoiceComboBox->selectedVoices();
    return ticked.isEmpty() ? u"af_heart"_s : ticked.constFirst();
}

void TextToSpeechKokoroInstallPythonWidget::startSelfTest()
{
    // The button is disabled while work runs, but a click may already be queued; an
    // installation may be rebuilding the interpreter the test would run.
    if (mInstalling || mDownloading)
        return;
    runSelfTest(testVoice());
}

// A call made while a test runs or an installation is under way is dropped, not queued. For
// example, a download that ends during an installation returns here, and the installation's
// success handler later calls again with testVoice().
void TextToSpeechKokoroInstallPythonWidget::runSelfTest(const QString &voice)
{
    // A download that ends while an installation rebuilds the environment waits for the
    // test after that installation.
    if (mTesting || mInstalling)
        return;
    auto job = new TextToSpeechKokoroSelfTestJob(this);
    job->setVoice(voice);
    // Set before start(), since the job may emit its outcome inside start() itself, when it
    // refuses the voice or finds nothing installed, and the handlers then clear the flag.
    setTesting(true);
    connect(job, &TextToSpeechKokoroSelfTestJob::testMessage, this, &TextToSpeechKokoroInstallPythonWidget::appendLog);
    connect(job, &TextToSpeechKokoroSelfTestJob::testDone, this, [this](const QString &summary) {
        appendLog(summary);
        setTesting(false);
        // The job deletes itself after emitting, so the widget keeps no pointer to it.
        Q_EMIT selfTestFinished(true, summary);
    });
    connect(job, &TextToSpeechKokoroSelfTestJob::testFailed, this, [this](const QString &summary) {
        appendLog(summary);
        setTesting(false);
        Q_EMIT selfTestFinished(false, summary);
    });
    job->start();
}
} // namespace TextEditTextToSpeech
