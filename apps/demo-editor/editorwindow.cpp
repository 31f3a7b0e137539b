/*
 * Builds the main editor window and wires dictation and read-aloud into it. Dictation's partial
 * and final text go through the inserter into the text edit; read-aloud's actions and sliders come
 * from its controller, and a push-to-talk helper starts and finishes dictation on a held key.
 * Check jobs for both speech setups set per-engine setup states, show install banners on problems,
 * and emit setupChecked once neither is still checking. The status-bar label shows dictation's
 * state while it runs and read-aloud's otherwise, passing each change to the accessibility helper.
 * Errors go to a closable banner and the status bar.
 */
#include "editorwindow.h"
#include "dictationinserter.h"
#include "dictationsettings.h"
#include "dictationsettingsdialog.h"
#include "editoraccessibility.h"
#include "pushtotalk.h"
#include "readaloudcontroller.h"
#include "sharedsettings.h"
#include "voicemenu.h"

#include <messagebanner.h>
#include <texttospeechkokorocheckjob.h>
#include <texttospeechkokoroinstallmessagewidget.h>
#include <texttospeechkokoroinstallpythondialog.h>
#include <texttospeechkokoroutils.h>
#include <translation.h>
#include <whisperspeechtotextcheckjob.h>
#include <whisperspeechtotextinstallmessagewidget.h>
#include <whisperspeechtotextinstallpythondialog.h>
#include <whisperspeechtotextutils.h>

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMenuBar>
#include <QSaveFile>
#include <QSlider>
#include <QStatusBar>
#include <QTextEdit>
#include <QToolBar>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;
using namespace TextEditTextToSpeech;

namespace
{
// The label names the widget for a screen reader too, and takes its mnemonic.
void addLabelledWidget(QToolBar *toolBar, const QString &text, QWidget *widget)
{
    auto label = new QLabel(text, toolBar);
    label->setContentsMargins(6, 0, 6, 0);
    label->setBuddy(widget);
    toolBar->addWidget(label);
    toolBar->addWidget(widget);
}
} // namespace

// mAccessibility comes last in this list because its constructor uses mEditor and mStateLabel and
// already sets the label's status.
EditorWindow::EditorWindow(QWidget *parent)
    : QMainWindow(parent)
    , mEditor(new QTextEdit(this))
    , mDictation(new Dictation(this))
    , mInserter(new DictationInserter(mEditor))
    , mPushToTalk(new PushToTalk(this))
    , mReadAloud(new ReadAloudController(mEditor, this))
    , mWhisperBanner(new WhisperSpeechToTextInstallMessageWidget(this))
    , mKokoroBanner(new TextToSpeechKokoroInstallMessageWidget(this))
    , mErrorBanner(new HostKit::MessageBanner(this))
    , mStateLabel(new QLabel(this))
    , mAccessibility(new EditorAccessibility(mEditor, mStateLabel, this))
{
    setWindowTitle(HostKit::i18ndc(TRANSLATION_DOMAIN, "@title:window", "Earlobe & Larynx Editor"));
    mEditor->setObjectName(u"editor"_s);
    // Plain text only, so pasted rich text brings no formatting into a document that is opened and
    // saved as plain text.
    mEditor->setAcceptRichText(false);
    mWhisperBanner->setObjectName(u"whisperBanner"_s);
    mKokoroBanner->setObjectName(u"kokoroBanner"_s);
    mErrorBanner->setObjectName(u"errorBanner"_s);
    mErrorBanner->setMessageType(HostKit::MessageBanner::Error);
    mErrorBanner->setWordWrap(true);
    mErrorBanner->setCloseButtonVisible(true);
    mStateLabel->setObjectName(u"stateLabel"_s);

    // Actions must exist before the menus and toolbar add them, or those would receive null
    // pointers.
    createActions();
    createMenus();
    createToolBar();
    setCentralWidget(createCentralWidget());
    // Wide enough for every state, so that the status bar does not jump as they change.
    mStateLabel->setMinimumWidth(
        mStateLabel->fontMetrics().horizontalAdvance(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status", "Reading paused")) + 16);
    mStateLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    statusBar()->addPermanentWidget(mStateLabel);

    connect(mWhisperBanner, &WhisperSpeechToTextInstallMessageWidget::installPackages, this, &EditorWindow::installWhisper);
    connect(mKokoroBanner, &TextToSpeechKokoroInstallMessageWidget::installPackages, this, &EditorWindow::installKokoro);

    // handleDictationState clears any partial text the inserter shows once dictation returns to
    // idle.
    connect(mDictation, &Dictation::stateChanged, this, &EditorWindow::handleDictationState);
    connect(mDictation, &Dictation::partialText, mInserter, &DictationInserter::showPartial);
    connect(mDictation, &Dictation::finalText, mInserter, &DictationInserter::insertFinal);
    connect(mInserter, &DictationInserter::statusMessage, this, &EditorWindow::showStatus);
    // The key is read here and again only after the settings dialog is accepted.
    mPushToTalk->setKey(DictationSettings::loadPushToTalkKey());
    connect(mPushToTalk, &PushToTalk::pressed, this, &EditorWindow::startPushToTalk);
    connect(mPushToTalk, &PushToTalk::released, this, &EditorWindow::finishPushToTalk);
    // Each dictation error is shown twice: in the banner and status bar by showError, and as the
    // state label's accessible status.
    connect(mDictation, &Dictation::errorOccurred, this, &EditorWindow::showError);
    connect(mDictation, &Dictation::errorOccurred, mAccessibility, &EditorAccessibility::showDictationFailure);

    // Starting a reading hides a stale error banner, as toggleDictation does when dictation
    // starts.
    connect(mReadAloud, &ReadAloudController::requestStarted, mErrorBanner, &QWidget::hide);
    connect(mReadAloud, &ReadAloudController::stateChanged, this, &EditorWindow::showSpeechState);
    connect(mReadAloud, &ReadAloudController::statusMessage, this, &EditorWindow::showStatus);
    connect(mReadAloud, &ReadAloudController::errorMessage, this, &EditorWindow::showError);
    connect(mReadAloud, &ReadAloudController::errorMessage, mAccessibility, &EditorAccessibility::showReadAloudFailure);

    // Running the idle path once makes the actions' checked and enabled states and the label match
    // before any signal arrives; Cancel Dictation starts disabled.
    handleDictationState(Dictation::State::Idle);
    resize(900, 600);
}

EditorWindow::~EditorWindow() = default;

QTextEdit *EditorWindow::editor() const
{
    return mEditor;
}

void EditorWindow::createActions()
{
    mDictateAction =
        new QAction(QIcon::fromTheme(u"audio-input-microphone"_s), HostKit::i18ndc(TRANSLATION_DOMAIN, "@action", "&Dictate"), this);
    mDictateAction->setObjectName(u"dictateAction"_s);
    mDictateAction->setCheckable(true);
    mDictateAction->setShortcut(u"Ctrl+D"_s);
    mDictateAction->setToolTip(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:tooltip",
                                               "Dictate at the cursor (Ctrl+D); press again to finish, Escape to cancel. "
                                               "Or hold the push-to-talk key while you speak."));
    // triggered, not toggled: the window sets the checked state itself as dictation moves on.
    connect(mDictateAction, &QAction::triggered, this, &EditorWindow::toggleDictation);

    mCancelDictationAction = new QAction(HostKit::i18ndc(TRANSLATION_DOMAIN, "@action", "&Cancel Dictation"), this);
    mCancelDictationAction->setObjectName(u"cancelDictationAction"_s);
    // Escape acts only while dictation runs: handleDictationState disables this action when idle,
    // and cancelDictation also returns early then.
    mCancelDictationAction->setShortcut(Qt::Key_Escape);
    connect(mCancelDictationAction, &QAction::triggered, this, &EditorWindow::cancelDictation);

    mCheckSetupAction = new QAction(HostKit::i18ndc(TRANSLATION_DOMAIN, "@action", "Check Setup &Again"), this);
    mCheckSetupAction->setObjectName(u"checkSetupAction"_s);
    connect(mCheckSetupAction, &QAction::triggered, this, &EditorWindow::checkSetup);

    mDictationSettingsAction =
        new QAction(QIcon::fromTheme(u"configure"_s), HostKit::i18ndc(TRANSLATION_DOMAIN, "@action", "Dictation &Settings…"), this);
    mDictationSettingsAction->setObjectName(u"dictationSettingsAction"_s);
    connect(mDictationSettingsAction, &QAction::triggered, this, &EditorWindow::showDictationSettings);

    // The install windows also prove a working setup: their Test button says how fast it is.
    mDictationSetupAction = new QAction(HostKit::i18ndc(TRANSLATION_DOMAIN, "@action", "Dictation Set&up…"), this);
    mDictationSetupAction->setObjectName(u"dictationSetupAction"_s);
    // whisperInstallDialog creates the dialog on first use, so the menu and the banner's install
    // request share one window.
    connect(mDictationSetupAction, &QAction::triggered, this, [this] {
        showInstallDialog(whisperInstallDialog());
    });
    mReadAloudSetupAction = new QAction(HostKit::i18ndc(TRANSLATION_DOMAIN, "@action", "Read-A&loud Setup…"), this);
    mReadAloudSetupAction->setObjectName(u"readAloudSetupAction"_s);
    connect(mReadAloudSetupAction, &QAction::triggered, this, [this] {
        showInstallDialog(kokoroInstallDialog());
    });
}

void EditorWindow::createMenus()
{
    QMenu *fileMenu = menuBar()->addMenu(HostKit::i18ndc(TRANSLATION_DOMAIN, "@title:menu", "&File"));
    fileMenu->addAction(HostKit::i18ndc(TRANSLATION_DOMAIN, "@action", "&Open…"), QKeySequence::Open, this, &EditorWindow::openDocument);
    fileMenu->addAction(HostKit::i18ndc(TRANSLATION_DOMAIN, "@action", "Save &As…"), QKeySequence::SaveAs, this,
                        &EditorWindow::saveDocumentAs);
    fileMenu->addSeparator();
    fileMenu->addAction(HostKit::i18ndc(TRANSLATION_DOMAIN, "@action", "&Quit"), QKeySequence::Quit, this, &QWidget::close);

    QMenu *speechMenu = menuBar()->addMenu(HostKit::i18ndc(TRANSLATION_DOMAIN, "@title:menu", "&Speech"));
    speechMenu->addAction(mDictateAction);
    speechMenu->addAction(mCancelDictationAction);
    speechMenu->addAction(mDictationSettingsAction);
    speechMenu->addSeparator();
    // The read-aloud actions are owned by the controller, so the same objects appear in the menu
    // and the toolbar and share their checked and enabled state.
    speechMenu->addAction(mReadAloud->readAloudAction());
    speechMenu->addAction(mReadAloud->pauseAction());
    speechMenu->addAction(mReadAloud->stopAction());
    speechMenu->addAction(mReadAloud->previousSentenceAction());
    speechMenu->addAction(mReadAloud->nextSentenceAction());
    speechMenu->addMenu(mReadAloud->voiceMenu());
    speechMenu->addAction(mReadAloud->saveSpeechAction());
    speechMenu->addSeparator();
    speechMenu->addAction(mCheckSetupAction);
    speechMenu->addAction(mDictationSetupAction);
    speechMenu->addAction(mReadAloudSetupAction);
}

void EditorWindow::createToolBar()
{
    QToolBar *toolBar = addToolBar(HostKit::i18ndc(TRANSLATION_DOMAIN, "@title:window toolbar", "Speech"));
    toolBar->setObjectName(u"speechToolBar"_s);
    toolBar->setAccessibleName(toolBar->windowTitle());
    toolBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolBar->addAction(mDictateAction);
    toolBar->addSeparator();
    toolBar->addAction(mReadAloud->readAloudAction());
    toolBar->addAction(mReadAloud->pauseAction());
    toolBar->addAction(mReadAloud->stopAction());
    toolBar->addAction(mReadAloud->previousSentenceAction());
    toolBar->addAction(mReadAloud->nextSentenceAction());
    toolBar->addSeparator();
    addLabelledWidget(toolBar, HostKit::i18ndc(TRANSLATION_DOMAIN, "@label:slider speaking rate", "Rate"), mReadAloud->rateSlider());
    addLabelledWidget(toolBar, HostKit::i18ndc(TRANSLATION_DOMAIN, "@label:slider", "Volume"), mReadAloud->volumeSlider());
}

QWidget *EditorWindow::createCentralWidget()
{
    auto central = new QWidget(this);
    auto layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Banners sit above the editor in the order dictation, read-aloud, error; each starts hidden
    // and is shown only when its problem arises.
    for (QWidget *banner :
         {static_cast<QWidget *>(mWhisperBanner), static_cast<QWidget *>(mKokoroBanner), static_cast<QWidget *>(mErrorBanner)}) {
        banner->hide();
        layout->addWidget(banner);
    }
    layout->addWidget(mEditor);
    return central;
}

void EditorWindow::checkSetup()
{
    // Both checks are started together; reportSetupChecked emits setupChecked only once neither
    // state is still Checking.
    checkWhisper();
    checkKokoro();
}

void EditorWindow::checkWhisper()
{
    // While Checking, toggleDictation refuses to start and tells the user to wait.
    mWhisperState = SetupState::Checking;
    showStatus(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status", "Checking the dictation setup…"));
    auto job = new WhisperSpeechToTextCheckJob(this);
    connect(job, &WhisperSpeechToTextCheckJob::packagesInstalled, this, [this](const WhisperSpeechToTextCheckJob::CheckResult &result) {
        mWhisperState = SetupState::Usable;
        mWhisperProblem.clear();
        // The sample rate and channel count found by the check are handed to dictation for its
        // next start.
        mDictation->setAudioFormat(result.sampleRate, result.channels);
        mWhisperBanner->hide();
        showStatus(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status", "Dictation is ready."));
        reportSetupChecked();
    });
    connect(job, &WhisperSpeechToTextCheckJob::needToInstallPackages, this, [this](const QStringList &missing) {
        // A result is built only to get its errorString for these modules; the banner then offers
        // to install exactly the missing ones.
        WhisperSpeechToTextCheckJob::CheckResult result;
        result.missing = missing;
        showWhisperMissing(result.errorString(), missing);
    });
    connect(job, &WhisperSpeechToTextCheckJob::needToReinstall, this, [this] {
        WhisperSpeechToTextCheckJob::CheckResult result;
        result.needReinstall = true;
        // A reinstall offers every required module, not just a missing subset.
        showWhisperMissing(result.errorString(), WhisperSpeechToTextUtils::requiredModules());
    });
    job->start();
}

void EditorWindow::checkKokoro()
{
    mKokoroState = SetupState::Checking;
    auto job = new TextToSpeechKokoroCheckJob(this);
    connect(job, &TextToSpeechKokoroCheckJob::packagesInstalled, this, [this] {
        mKokoroState = SetupState::Usable;
        // On success the controller gets an empty problem; showKokoroMissing passes it the message
        // text instead.
        mReadAloud->setSetupProblem({});
        mKokoroBanner->hide();
        reportSetupChecked();
    });
    connect(job, &TextToSpeechKokoroCheckJob::needToInstallPackages, this, [this](const QStringList &missing) {
        TextToSpeechKokoroCheckJob::CheckResult result;
        result.missing = missing;
        showKokoroMissing(result.errorString(), missing);
    });
    connect(job, &TextToSpeechKokoroCheckJob::needToReinstall, this, [this] {
        TextToSpeechKokoroCheckJob::CheckResult result;
        result.needReinstall = true;
        showKokoroMissing(result.errorString(), TextToSpeechKokoroUtils::requiredModules());
    });
    job->start();
}

void EditorWindow::showWhisperMissing(const QString &text, const QStringList &modules)
{
    mWhisperState = SetupState::Missing;
    // Kept for the error toggleDictation shows when the user tries to dictate without a working
    // setup.
    mWhisperProblem = text;
    mWhisperBanner->setText(text);
    mWhisperBanner->setMissingPackages(modules);
    mWhisperBanner->show();
    showStatus(text);
    reportSetupChecked();
}

void EditorWindow::showKokoroMissing(const QString &text, const QStringList &modules)
{
    mKokoroState = SetupState::Missing;
    mReadAloud->setSetupProblem(text);
    mKokoroBanner->setText(text);
    mKokoroBanner->setMissingPackages(modules);
    mKokoroBanner->show();
    reportSetupChecked();
}

void EditorWindow::reportSetupChecked()
{
    // E.g. dictation Usable and read-aloud Missing emits the signal. A later recheck of one engine
    // also emits it when it ends, since the other is no longer Checking.
    if (mWhisperState != SetupState::Checking && mKokoroState != SetupState::Checking)
        Q_EMIT setupChecked();
}

void EditorWindow::installWhisper(const QStringList &modules)
{
    // The dialog is shown even while an install runs, so a second request only brings it forward
    // instead of starting another install.
    showInstallDialog(whisperInstallDialog());
    if (mWhisperInstalling)
        return;
    // Cleared again by the installDone or installFailed handlers connected in
    // whisperInstallDialog.
    mWhisperInstalling = true;
    mWhisperInstallDialog->setModules(modules);
    mWhisperInstallDialog->startInstall();
}

void EditorWindow::installKokoro(const QStringList &modules)
{
    showInstallDialog(kokoroInstallDialog());
    if (mKokoroInstalling)
        return;
    mKokoroInstalling = true;
    mKokoroInstallDialog->setModules(modules);
    mKokoroInstallDialog->startInstall();
}

WhisperSpeechToTextInstallPythonDialog *EditorWindow::whisperInstallDialog()
{
    // Created once and kept, so the connections below are made only once.
    if (mWhisperInstallDialog)
        return mWhisperInstallDialog;
    mWhisperInstallDialog = new WhisperSpeechToTextInstallPythonDialog(this);
    mWhisperInstallDialog->setObjectName(u"whisperInstallDialog"_s);
    connect(mWhisperInstallDialog, &WhisperSpeechToTextInstallPythonDialog::installDone, this, [this] {
        mWhisperInstalling = false;
        // A finished install reruns the check, which on success hides the banner and sets the
        // audio format.
        checkWhisper();
    });
    connect(mWhisperInstallDialog, &WhisperSpeechToTextInstallPythonDialog::installFailed, this, [this] {
        mWhisperInstalling = false;
        showError(HostKit::i18nd(TRANSLATION_DOMAIN, "Installing dictation failed. The install window's log says why."));
        // A failed installation may still have changed what the environment holds.
        checkWhisper();
    });
    return mWhisperInstallDialog;
}

TextToSpeechKokoroInstallPythonDialog *EditorWindow::kokoroInstallDialog()
{
    // Created on first use like the dictation dialog; unlike it, the test voice is refreshed on
    // every call.
    if (!mKokoroInstallDialog) {
        mKokoroInstallDialog = new TextToSpeechKokoroInstallPythonDialog(this);
        mKokoroInstallDialog->setObjectName(u"kokoroInstallDialog"_s);
        connect(mKokoroInstallDialog, &TextToSpeechKokoroInstallPythonDialog::installDone, this, [this] {
            mKokoroInstalling = false;
            checkKokoro();
        });
        connect(mKokoroInstallDialog, &TextToSpeechKokoroInstallPythonDialog::installFailed, this, [this] {
            mKokoroInstalling = false;
            showError(HostKit::i18nd(TRANSLATION_DOMAIN, "Installing read-aloud failed. The install window's log says why."));
            // A failed installation may still have changed what the environment holds.
            checkKokoro();
        });
    }
    // The test reads with the voice the reader uses, which may have changed since.
    mKokoroInstallDialog->setTestVoice(ReadAloudSettings::loadVoice());
    return mKokoroInstallDialog;
}

void EditorWindow::showInstallDialog(QDialog *dialog)
{
    // show, raise and activateWindow together bring a hidden or covered dialog to the front.
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void EditorWindow::toggleDictation(bool on)
{
    // Unchecked triggers come only while listening, since handleDictationState checks the action
    // only in the Listening state.
    if (!on) {
        mDictation->finish();
        return;
    }
    mErrorBanner->hide();
    // While the setup is being checked or is missing, nothing starts, and the closing
    // handleDictationState unchecks the action that the trigger had just checked.
    if (mWhisperState == SetupState::Checking) {
        showStatus(
            HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status", "The dictation setup is still being checked; try again in a moment."));
    } else if (mWhisperState == SetupState::Missing) {
        // i18n: %1 says what is missing.
        showError(HostKit::i18nd(TRANSLATION_DOMAIN, "Dictation is not set up: %1", mWhisperProblem));
    } else {
        // Focus returns to the editor, where the inserter writes at the cursor.
        mEditor->setFocus();
        mDictation->start();
    }
    handleDictationState(mDictation->state());
}

void EditorWindow::startPushToTalk()
{
    // A dictation already running, by the toggle or still transcribing, is left to finish.
    if (mDictation->state() != Dictation::State::Idle)
        return;
    toggleDictation(true);
    // Only a dictation this call actually started is remembered; if the setup check kept it from
    // starting, the key release does nothing.
    mPushToTalkDictation = mDictation->state() == Dictation::State::Listening;
}

void EditorWindow::finishPushToTalk()
{
    // A release with no push-to-talk dictation, e.g. while one started by the toggle is running,
    // leaves that dictation alone.
    if (!mPushToTalkDictation)
        return;
    mPushToTalkDictation = false;
    mDictation->finish();
}

void EditorWindow::cancelDictation()
{
    // Returning early keeps the "cancelled" message for cases where something was really
    // cancelled.
    if (mDictation->state() == Dictation::State::Idle)
        return;
    mDictation->cancel();
    showStatus(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status", "Dictation cancelled."));
}

void EditorWindow::handleDictationState(Dictation::State state)
{
    const bool idle = state == Dictation::State::Idle;
    // The action is checked only while listening and disabled while transcribing, so a press
    // cannot start a second dictation before the text arrives.
    mDictateAction->setChecked(state == Dictation::State::Listening);
    mDictateAction->setEnabled(state != Dictation::State::Transcribing);
    mCancelDictationAction->setEnabled(!idle);
    // On idle the provisional partial text is removed and any push-to-talk run is forgotten, so a
    // later key release does not finish an unrelated dictation.
    if (idle) {
        mInserter->clearPartial();
        mPushToTalkDictation = false;
    }
    switch (state) {
    case Dictation::State::Listening:
        showStateText(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status", "● Listening"));
        break;
    case Dictation::State::Transcribing:
        showStateText(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status", "Transcribing…"));
        break;
    case Dictation::State::Idle:
        // When dictation is idle, the label falls back to the read-aloud state.
        showStateText(mReadAloud->stateText());
        break;
    }
}

void EditorWindow::showSpeechState()
{
    // Dictation's state takes the label while it runs.
    if (mDictation->state() == Dictation::State::Idle)
        showStateText(mReadAloud->stateText());
}

void EditorWindow::showStateText(const QString &text)
{
    mStateLabel->setText(text);
    // The visible text and the accessible status always change together; an empty text is
    // announced as "Idle" unless a failure is still being kept.
    mAccessibility->showState(text);
}

void EditorWindow::saveSpeechTo(const QString &path)
{
    mReadAloud->saveSpeechTo(path);
}

bool EditorWindow::openFile(const QString &path)
{
    QFile file(path);
    // Text mode converts line endings on reading, and the bytes are decoded as UTF-8 whatever the
    // file's encoding.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        showError(HostKit::i18nd(TRANSLATION_DOMAIN, "Cannot open %1: %2", path, file.errorString()));
        return false;
    }
    // The text being read goes away, and with it the reading.
    mReadAloud->stopReading();
    mEditor->setPlainText(QString::fromUtf8(file.readAll()));
    // The path also becomes the starting name that Save As offers.
    setWindowFilePath(path);
    return true;
}

void EditorWindow::openDocument()
{
    const QString path = QFileDialog::getOpenFileName(this, HostKit::i18ndc(TRANSLATION_DOMAIN, "@title:window", "Open Text"));
    if (!path.isEmpty())
        openFile(path);
}

void EditorWindow::saveDocumentAs()
{
    const QString path =
        QFileDialog::getSaveFileName(this, HostKit::i18ndc(TRANSLATION_DOMAIN, "@title:window", "Save Text As"), windowFilePath());
    if (path.isEmpty())
        return;
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // open, write or commit leaves any existing file as it was. The checks run in order and stop
    // at the first failure.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text) || file.write(mEditor->toPlainText().toUtf8()) < 0 || !file.commit()) {
        showError(HostKit::i18nd(TRANSLATION_DOMAIN, "Cannot save %1: %2", path, file.errorString()));
        return;
    }
    setWindowFilePath(path);
    showStatus(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status", "Saved %1.", path));
}

void EditorWindow::showDictationSettings()
{
    auto dialog = new DictationSettingsDialog(this);
    dialog->setObjectName(u"dictationSettingsDialog"_s);
    // Deleted on close, so each opening builds a fresh dialog that reloads every stored value.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // This runs after the dialog's own save, which its constructor connected first, so the newly
    // saved key is read.
    connect(dialog, &QDialog::accepted, this, [this] {
        mPushToTalk->setKey(DictationSettings::loadPushToTalkKey());
    });
    // open shows the dialog window-modal and returns at once, unlike exec.
    dialog->open();
}

void EditorWindow::showError(const QString &message)
{
    mErrorBanner->setText(message);
    mErrorBanner->show();
    // The banner keeps the error until it is closed or hidden by a new start, while the status-bar
    // copy clears after 10 seconds.
    statusBar()->showMessage(message, 10000);
}

void EditorWindow::showStatus(const QString &message)
{
    // Status messages clear after 5 seconds, and each new message replaces the one shown.
    statusBar()->showMessage(message, 5000);
}
