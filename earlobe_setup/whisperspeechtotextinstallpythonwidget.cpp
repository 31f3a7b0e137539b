/*
 * A setup panel that installs the Whisper dictation environment, lets the user pick and download a
 * model, and runs a self-test, writing every step to a read-only log. Installation is a chain: the
 * venv job, then an install job for the required modules plus the host's modules, then
 * finishInstall, which refreshes the model chooser and starts a self-test. Three flags,
 * mInstalling, mDownloading and mTesting, keep jobs from overlapping, and updateButtons derives
 * the buttons' state from them. installInProgress(true) brackets installs and downloads, and
 * installInProgress(false) closes each one. Every job is a child of the widget and reports back
 * through signals connected with the widget as context.
 */
#include "whisperspeechtotextinstallpythonwidget.h"
#include "whisperspeechtotextdownloadmodeljob.h"
#include "whisperspeechtotextinstalljob.h"
#include "whisperspeechtotextinstallpythonevenvjob.h"
#include "whisperspeechtotextmodelcombobox.h"
#include "whisperspeechtotextselftestjob.h"
#include "whisperspeechtotextutils.h"

#include <accessiblestatus.h>
#include <translation.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace
{
// IEC units with one decimal, so 1536 bytes reads "1.5 KiB" in an English locale.
QString dataSize(qint64 bytes)
{
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeIecFormat);
}
} // namespace

WhisperSpeechToTextInstallPythonWidget::WhisperSpeechToTextInstallPythonWidget(QWidget *parent)
    : QWidget(parent)
    , mPlainTextEdit(new QPlainTextEdit(this))
    , mModelComboBox(new WhisperSpeechToTextModelComboBox(this))
    , mDownloadModelButton(new QPushButton(this))
    , mTestButton(new QPushButton(this))
    , mDownloadProgressBar(new QProgressBar(this))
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
    mainLayout->addWidget(mPlainTextEdit);

    mDownloadProgressBar->setObjectName(u"mDownloadProgressBar"_s);
    // The value is a percentage, as reported by the download job.
    mDownloadProgressBar->setRange(0, 100);
    // Shown only while setDownloading(true) is in force.
    mDownloadProgressBar->hide();
    mDownloadProgressBar->setAccessibleName(HostKit::i18ndc(TRANSLATION_DOMAIN, "@label accessible name", "Model download"));
    mainLayout->addWidget(mDownloadProgressBar);

    auto modelLayout = new QHBoxLayout;
    modelLayout->setObjectName(u"modelLayout"_s);
    modelLayout->setContentsMargins(0, 0, 0, 0);
    mainLayout->addLayout(modelLayout);

    auto modelLabel = new QLabel(HostKit::i18ndc(TRANSLATION_DOMAIN, "@label:listbox", "Model used for dictation:"), this);
    modelLabel->setObjectName(u"modelLabel"_s);
    modelLabel->setBuddy(mModelComboBox);
    modelLayout->addWidget(modelLabel);

    mModelComboBox->setObjectName(u"mModelComboBox"_s);
    modelLayout->addWidget(mModelComboBox, 1);

    mDownloadModelButton->setObjectName(u"mDownloadModelButton"_s);
    mDownloadModelButton->setIcon(QIcon::fromTheme(u"download-symbolic"_s));
    mDownloadModelButton->setText(HostKit::i18ndc(TRANSLATION_DOMAIN, "@action:button", "Download Model"));
    // Stays disabled until the chooser reports its catalogue through modelsLoaded.
    mDownloadModelButton->setEnabled(false);
    mDownloadModelButton->setAccessibleDescription(
        HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:whatsthis", "Downloads the chosen model now rather than on its first use."));
    modelLayout->addWidget(mDownloadModelButton);

    mTestButton->setObjectName(u"mTestButton"_s);
    mTestButton->setIcon(QIcon::fromTheme(u"system-run"_s));
    mTestButton->setText(HostKit::i18ndc(TRANSLATION_DOMAIN, "@action:button", "Test"));
    mTestButton->setAccessibleDescription(
        HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:whatsthis", "Transcribes a short recording to show that dictation works."));
    modelLayout->addWidget(mTestButton);

    connect(mDownloadModelButton, &QPushButton::clicked, this, &WhisperSpeechToTextInstallPythonWidget::downloadModel);
    connect(mTestButton, &QPushButton::clicked, this, &WhisperSpeechToTextInstallPythonWidget::startSelfTest);
    // Once the catalogue has loaded the flag is never cleared, so from then on only isBusy()
    // decides the download button.
    connect(mModelComboBox, &WhisperSpeechToTextModelComboBox::modelsLoaded, mDownloadModelButton, [this] {
        mCatalogueLoaded = true;
        updateButtons();
    });
    // Each user choice is stored at once, and the user is told if that model still has to be
    // downloaded.
    connect(mModelComboBox, &WhisperSpeechToTextModelComboBox::currentModelChanged, this, [this](const QString &identifier) {
        WhisperSpeechToTextUtils::saveModel(identifier);
        showModelHint();
    });
    // showModelHint stays silent until the disk listing is known, so it runs again when that
    // listing arrives.
    connect(mModelComboBox, &WhisperSpeechToTextModelComboBox::cachedModelsLoaded, this,
            &WhisperSpeechToTextInstallPythonWidget::showModelHint);

    // Only a wish while the chooser is empty: filling it selects without reporting a change,
    // so opening the panel never rewrites the stored model.
    mModelComboBox->setCurrentModel(WhisperSpeechToTextUtils::loadModel());
    mModelComboBox->fill();
    // The initial state: the download button stays off until the catalogue loads, and the test
    // button depends on whether a self-test job can start.
    updateButtons();

    // Reading order, whatever order the widgets were made in.
    setTabOrder(mPlainTextEdit, mModelComboBox);
    setTabOrder(mModelComboBox, mDownloadModelButton);
    setTabOrder(mDownloadModelButton, mTestButton);
}

WhisperSpeechToTextInstallPythonWidget::~WhisperSpeechToTextInstallPythonWidget() = default;

// Extra modules a host wants installed; installModules merges them after the required ones.
QStringList WhisperSpeechToTextInstallPythonWidget::modules() const
{
    return mModules;
}

void WhisperSpeechToTextInstallPythonWidget::setModules(const QStringList &modules)
{
    mModules = modules;
}

bool WhisperSpeechToTextInstallPythonWidget::isInstalling() const
{
    return mInstalling;
}

bool WhisperSpeechToTextInstallPythonWidget::isDownloading() const
{
    return mDownloading;
}

bool WhisperSpeechToTextInstallPythonWidget::isTesting() const
{
    return mTesting;
}

// Testing is left out: a running test blocks neither startInstall nor downloadModel, although both
// of them block a test.
bool WhisperSpeechToTextInstallPythonWidget::isBusy() const
{
    return mInstalling || mDownloading;
}

void WhisperSpeechToTextInstallPythonWidget::appendLogMessage(const QString &text)
{
    appendLog(text);
}

// Trims each message and drops blank ones, so job output that ends in newlines adds no empty lines
// to the log.
void WhisperSpeechToTextInstallPythonWidget::appendLog(const QString &text)
{
    const QString line = text.trimmed();
    if (!line.isEmpty())
        mPlainTextEdit->appendPlainText(line);
}

// Says something only when a model is chosen, the on-disk listing is known, and that model is
// absent. Before the listing arrives it returns quietly, and cachedModelsLoaded calls it again.
void WhisperSpeechToTextInstallPythonWidget::showModelHint()
{
    const QString model = mModelComboBox->currentModel();
    if (model.isEmpty() || !mModelComboBox->cachedModelsKnown() || mModelComboBox->isModelDownloaded(model))
        return;
    appendLog(
        HostKit::i18nd(TRANSLATION_DOMAIN,
                       "The %1 model is not on disk: it is downloaded the first time it is used, which makes that dictation a long one. "
                       "The Download Model button does it now.",
                       model));
}

// Repeated calls during an installation are ignored. With no modules set, nothing runs at all, not
// even the required modules: the panel reports done at once and starts no self-test.
void WhisperSpeechToTextInstallPythonWidget::startInstall()
{
    if (mInstalling)
        return;
    if (mModules.isEmpty()) {
        appendLog(HostKit::i18nd(TRANSLATION_DOMAIN, "Nothing to install."));
        Q_EMIT installInProgress(false);
        Q_EMIT installDone();
        return;
    }

    mInstalling = true;
    updateButtons();
    HostKit::setAccessibleStatus(this, HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status", "Installing dictation…"));
    Q_EMIT installInProgress(true);
    appendLog(HostKit::i18nd(TRANSLATION_DOMAIN, "Creating the python virtual environment…"));
    // The venv job leads to installModules on success. On failure the flag is cleared before the
    // signals, so a slot sees the panel idle.
    auto job = new WhisperSpeechToTextInstallPythonEvenvJob(this);
    connect(job, &WhisperSpeechToTextInstallPythonEvenvJob::installDone, this, [this] {
        appendLog(HostKit::i18nd(TRANSLATION_DOMAIN, "Python virtual environment created."));
        installModules();
    });
    connect(job, &WhisperSpeechToTextInstallPythonEvenvJob::installMessage, this, &WhisperSpeechToTextInstallPythonWidget::appendLog);
    connect(job, &WhisperSpeechToTextInstallPythonEvenvJob::installFailed, this, [this] {
        appendLog(HostKit::i18nd(TRANSLATION_DOMAIN, "Unable to create the python virtual environment."));
        mInstalling = false;
        updateButtons();
        HostKit::setAccessibleStatus(this, HostKit::i18nd(TRANSLATION_DOMAIN, "Unable to create the python virtual environment."),
                                     HostKit::StatusUrgency::Alert);
        Q_EMIT installInProgress(false);
        Q_EMIT installFailed();
    });
    job->start();
}

// Duplicates and blanks are dropped, so required modules A, B with mModules " B", "C", "" give the
// job A, B, C.
void WhisperSpeechToTextInstallPythonWidget::installModules()
{
    // The required modules always come first; the host's extra ones follow in its order.
    QStringList modules = WhisperSpeechToTextUtils::requiredModules();
    for (const QString &module : std::as_const(mModules)) {
        // A blank name would make pip fail the whole installation.
        const QString name = module.trimmed();
        if (!name.isEmpty() && !modules.contains(name))
            modules.append(name);
    }
    // i18n: %2 is the environment's folder, %3 the list of modules; English says "modules" for any number of them.
    appendLog(HostKit::i18ndp(TRANSLATION_DOMAIN, "Installing modules in %2: %3", "Installing modules in %2: %3", modules.size(),
                              WhisperSpeechToTextUtils::defaultVenvPath(), modules.join(", "_L1)));

    auto job = new WhisperSpeechToTextInstallJob(this);
    job->setModules(modules);
    connect(job, &WhisperSpeechToTextInstallJob::installMessage, this, &WhisperSpeechToTextInstallPythonWidget::appendLog);
    connect(job, &WhisperSpeechToTextInstallJob::installDone, this, [this] {
        finishInstall(true);
    });
    connect(job, &WhisperSpeechToTextInstallJob::installFailed, this, [this] {
        finishInstall(false);
    });
    job->start();
}

// The flag is cleared and the buttons are updated before any signal is sent, so slots see an idle
// panel. After a success the model list is brought up to date and a self-test follows, but only if
// the widget still exists after installDone.
void WhisperSpeechToTextInstallPythonWidget::finishInstall(bool success)
{
    if (success) {
        appendLog(HostKit::i18nd(TRANSLATION_DOMAIN, "Installation done."));
        // A catalogue that could not be listed before the environment existed can be now;
        // without this the download button would stay disabled until the panel is reopened.
        if (mModelComboBox->count() == 0)
            mModelComboBox->fill();
        // The listing of the models on disk needs the environment; before it existed it could
        // not run, and models already in the cache would show as not downloaded.
        else
            mModelComboBox->refreshCachedModels();
    } else {
        appendLog(HostKit::i18nd(TRANSLATION_DOMAIN, "Installation failed."));
    }
    mInstalling = false;
    updateButtons();
    if (success)
        HostKit::setAccessibleStatus(this, HostKit::i18nd(TRANSLATION_DOMAIN, "Installation done."));
    else
        HostKit::setAccessibleStatus(this, HostKit::i18nd(TRANSLATION_DOMAIN, "Installation failed."), HostKit::StatusUrgency::Alert);
    // A host may close the panel when told the installation ended.
    const QPointer<WhisperSpeechToTextInstallPythonWidget> self(this);
    Q_EMIT installInProgress(false);
    if (!success) {
        Q_EMIT installFailed();
        return;
    }
    Q_EMIT installDone();
    if (self)
        startSelfTest();
}

// Ignored without a chosen model or while an installation or another download runs; a running
// self-test does not stop it.
void WhisperSpeechToTextInstallPythonWidget::downloadModel()
{
    const QString model = mModelComboBox->currentModel();
    if (model.isEmpty() || isBusy())
        return;

    auto job = new WhisperSpeechToTextDownloadModelJob(this);
    job->setModel(model);
    connect(job, &WhisperSpeechToTextDownloadModelJob::downloadMessage, this, &WhisperSpeechToTextInstallPythonWidget::appendLog);
    connect(job, &WhisperSpeechToTextDownloadModelJob::downloadProgress, this,
            &WhisperSpeechToTextInstallPythonWidget::showDownloadProgress);
    // setDownloading(false) must come before startSelfTest, which refuses while isBusy() is still
    // true. The disk listing is refreshed so the chooser and the hint know the model is there.
    connect(job, &WhisperSpeechToTextDownloadModelJob::downloadModelDone, this, [this, model] {
        setDownloading(false);
        HostKit::setAccessibleStatus(this, HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status", "The %1 model is downloaded.", model));
        mModelComboBox->refreshCachedModels();
        startSelfTest();
    });
    connect(job, &WhisperSpeechToTextDownloadModelJob::downloadModelFailed, this, [this, model] {
        appendLog(HostKit::i18nd(TRANSLATION_DOMAIN, "Unable to download the %1 model.", model));
        setDownloading(false);
        HostKit::setAccessibleStatus(this, HostKit::i18nd(TRANSLATION_DOMAIN, "Unable to download the %1 model.", model),
                                     HostKit::StatusUrgency::Alert);
    });

    // The chooser is disabled while the download runs, so the model captured by the lambdas stays
    // the one shown. The bar starts at 0 with a plain percentage until the first progress report.
    setDownloading(true);
    HostKit::setAccessibleStatus(this, HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status", "Downloading the %1 model…", model));
    mDownloadProgressBar->setValue(0);
    mDownloadProgressBar->setFormat(u"%p%"_s);
    // Both ending paths call setDownloading(false), which sends the matching
    // installInProgress(false).
    Q_EMIT installInProgress(true);
    job->start();
}

// Example: 52428800 of 104857600 bytes gives 50 on the bar and the text "50.0 MiB of 100.0 MiB".
void WhisperSpeechToTextInstallPythonWidget::showDownloadProgress(int percent, qint64 received, qint64 total)
{
    // QProgressBar keeps its value for -1 (percentage unknown) and shows the sizes anyway.
    mDownloadProgressBar->setValue(percent);
    mDownloadProgressBar->setFormat(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:progress <downloaded> of <size of the model>", "%1 of %2",
                                                    dataSize(received), dataSize(total)));
}

// The only place where download state changes, so the flag, the buttons, the chooser, the bar and
// the end signal stay in step.
void WhisperSpeechToTextInstallPythonWidget::setDownloading(bool downloading)
{
    mDownloading = downloading;
    updateButtons();
    mModelComboBox->setEnabled(!downloading);
    mDownloadProgressBar->setVisible(downloading);
    if (!downloading)
        Q_EMIT installInProgress(false);
}

// Refused during an installation, a download or another test. With no model chosen the job starts
// without setModel.
void WhisperSpeechToTextInstallPythonWidget::startSelfTest()
{
    if (isBusy() || mTesting)
        return;
    auto job = new WhisperSpeechToTextSelfTestJob(this);
    const QString model = mModelComboBox->currentModel();
    if (!model.isEmpty())
        job->setModel(model);
    connect(job, &WhisperSpeechToTextSelfTestJob::testMessage, this, &WhisperSpeechToTextInstallPythonWidget::appendLog);
    connect(job, &WhisperSpeechToTextSelfTestJob::testDone, this, [this](const QString &summary) {
        finishSelfTest(true, summary);
    });
    connect(job, &WhisperSpeechToTextSelfTestJob::testFailed, this, [this](const QString &summary) {
        finishSelfTest(false, summary);
    });
    mTesting = true;
    updateButtons();
    job->start();
}

// The summary is logged whatever the outcome. mTesting is cleared before selfTestFinished so a
// slot can start another test.
void WhisperSpeechToTextInstallPythonWidget::finishSelfTest(bool works, const QString &summary)
{
    appendLog(summary);
    mTesting = false;
    updateButtons();
    Q_EMIT selfTestFinished(works, summary);
}

void WhisperSpeechToTextInstallPythonWidget::updateButtons()
{
    // A download during an installation would run the helper in an environment pip is still
    // filling.
    mDownloadModelButton->setEnabled(mCatalogueLoaded && !isBusy());
    // A temporary self-test job is built on every call only to ask canStart(), so the test button
    // also needs the helper to be in place.
    mTestButton->setEnabled(!isBusy() && !mTesting && WhisperSpeechToTextSelfTestJob().canStart());
}
