/*
 * Connects a text editor to the Kokoro speech engine. It reads the selection, or the text from the
 * cursor on, aloud with sentence and word highlighting, lets the user skip between sentences,
 * pause and stop, and can instead synthesise text into a WAV file. Sentence and word offsets from
 * the engine pass through mTracker before mHighlight shows them. While saving, the engine's audio
 * chunks are collected and written once the engine returns to Ready. handleSpeechState is the hub
 * that ends readings, updates the actions and finishes saves. Voice, rate and volume live in one
 * settings group and are restored at construction.
 */
#include "readaloudcontroller.h"
#include "sharedsettings.h"
#include "voicemenu.h"
#include "wavfile.h"

#include <configgroup.h>
#include <texttospeechkokoro.h>
#include <translation.h>

#include <QAction>
#include <QFileDialog>
#include <QScopedValueRollback>
#include <QSlider>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextEdit>

using namespace Qt::Literals::StringLiterals;
using namespace TextEditTextToSpeech;

namespace
{
const QString readAloudGroup = ReadAloudSettings::group();
const QString voiceKey = ReadAloudSettings::voiceKey();
// Rate and volume are stored as strings of the slider values, in the same group as the voice.
const QString rateKey = u"Rate"_s;
const QString volumeKey = u"Volume"_s;

// Only Speaking and Paused count as a reading; Synthesizing, which is a save, does not, so the
// pause and sentence actions stay off while saving.
bool isReading(TextToSpeechState state)
{
    return state == TextToSpeechState::Speaking || state == TextToSpeechState::Paused;
}
} // namespace

ReadAloudController::ReadAloudController(QTextEdit *editor, QWidget *window)
    : QObject(window)
    , mEditor(editor)
    , mWindow(window)
    , mSpeech(new TextToSpeechKokoro(this))
    , mVoiceMenu(new VoiceMenu(window))
    , mRateSlider(new QSlider(Qt::Horizontal, window))
    , mVolumeSlider(new QSlider(Qt::Horizontal, window))
    , mHighlight(editor)
{
    mVoiceMenu->setObjectName(u"voiceMenu"_s);
    createActions();
    createSliders();

    connect(mSpeech, &TextToSpeechKokoro::stateChanged, this, &ReadAloudController::handleSpeechState);
    connect(mSpeech, &TextToSpeechKokoro::errorOccurred, this, &ReadAloudController::handleSpeechError);
    connect(mSpeech, &TextToSpeechKokoro::synthesized, this, &ReadAloudController::collectSpeech);
    connect(mSpeech, &TextToSpeechKokoro::sayingSentence, this, &ReadAloudController::showSentence);
    connect(mSpeech, &TextToSpeechKokoro::sayingWord, this, &ReadAloudController::showWord);
    connect(mVoiceMenu, &VoiceMenu::voiceSelected, this, &ReadAloudController::selectVoice);

    // This must follow createSliders: setValue reaches the engine only through the valueChanged
    // connections made there. A stored rate of 0 equals the slider's starting value, emits
    // nothing, and leaves the engine's own rate.
    loadSettings();
    // Feeding Ready through the handler sets the first enabled and checked states of every action,
    // all of them off.
    handleSpeechState(TextToSpeechState::Ready);
}

ReadAloudController::~ReadAloudController() = default;

QAction *ReadAloudController::readAloudAction() const
{
    return mReadAloudAction;
}

QAction *ReadAloudController::pauseAction() const
{
    return mPauseAction;
}

QAction *ReadAloudController::stopAction() const
{
    return mStopAction;
}

QAction *ReadAloudController::previousSentenceAction() const
{
    return mPreviousSentenceAction;
}

QAction *ReadAloudController::nextSentenceAction() const
{
    return mNextSentenceAction;
}

QAction *ReadAloudController::saveSpeechAction() const
{
    return mSaveSpeechAction;
}

VoiceMenu *ReadAloudController::voiceMenu() const
{
    return mVoiceMenu;
}

QSlider *ReadAloudController::rateSlider() const
{
    return mRateSlider;
}

QSlider *ReadAloudController::volumeSlider() const
{
    return mVolumeSlider;
}

void ReadAloudController::createActions()
{
    mReadAloudAction =
        new QAction(QIcon::fromTheme(u"media-playback-start"_s), HostKit::i18ndc(TRANSLATION_DOMAIN, "@action", "&Read Aloud"), this);
    mReadAloudAction->setObjectName(u"readAloudAction"_s);
    mReadAloudAction->setShortcut(u"Ctrl+R"_s);
    mReadAloudAction->setToolTip(
        HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:tooltip", "Read the selection, or the text from the cursor on (Ctrl+R)"));
    connect(mReadAloudAction, &QAction::triggered, this, &ReadAloudController::readAloud);

    mPauseAction = new QAction(QIcon::fromTheme(u"media-playback-pause"_s), HostKit::i18ndc(TRANSLATION_DOMAIN, "@action", "&Pause"), this);
    mPauseAction->setObjectName(u"pauseAction"_s);
    // Being checkable, the action passes its new checked value to togglePause, and the handlers
    // keep it matching the Paused state.
    mPauseAction->setCheckable(true);
    mPauseAction->setShortcut(u"Ctrl+Shift+P"_s);
    connect(mPauseAction, &QAction::triggered, this, &ReadAloudController::togglePause);

    mStopAction = new QAction(QIcon::fromTheme(u"media-playback-stop"_s), HostKit::i18ndc(TRANSLATION_DOMAIN, "@action", "S&top"), this);
    mStopAction->setObjectName(u"stopAction"_s);
    mStopAction->setShortcut(u"Ctrl+Shift+S"_s);
    connect(mStopAction, &QAction::triggered, this, [this] {
        // A save that is stopped would leave a file cut short; it is dropped instead.
        mSavingSpeech = false;
        mSpeech->stop();
    });

    // Alt with the arrows: Ctrl and Shift with them already move and select in the text.
    mPreviousSentenceAction =
        new QAction(QIcon::fromTheme(u"media-skip-backward"_s), HostKit::i18ndc(TRANSLATION_DOMAIN, "@action", "Previ&ous Sentence"), this);
    mPreviousSentenceAction->setObjectName(u"previousSentenceAction"_s);
    mPreviousSentenceAction->setIconText(HostKit::i18ndc(TRANSLATION_DOMAIN, "@action:intoolbar previous sentence", "Previous"));
    mPreviousSentenceAction->setShortcut(u"Alt+Left"_s);
    mPreviousSentenceAction->setToolTip(
        HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:tooltip", "Read again from the sentence before this one (Alt+Left)"));
    connect(mPreviousSentenceAction, &QAction::triggered, this, &ReadAloudController::readPreviousSentence);

    mNextSentenceAction =
        new QAction(QIcon::fromTheme(u"media-skip-forward"_s), HostKit::i18ndc(TRANSLATION_DOMAIN, "@action", "&Next Sentence"), this);
    mNextSentenceAction->setObjectName(u"nextSentenceAction"_s);
    mNextSentenceAction->setIconText(HostKit::i18ndc(TRANSLATION_DOMAIN, "@action:intoolbar next sentence", "Next"));
    mNextSentenceAction->setShortcut(u"Alt+Right"_s);
    mNextSentenceAction->setToolTip(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:tooltip", "Skip to the next sentence (Alt+Right)"));
    connect(mNextSentenceAction, &QAction::triggered, this, &ReadAloudController::readNextSentence);

    mSaveSpeechAction = new QAction(HostKit::i18ndc(TRANSLATION_DOMAIN, "@action", "Save Speech as &WAV…"), this);
    mSaveSpeechAction->setObjectName(u"saveSpeechAction"_s);
    connect(mSaveSpeechAction, &QAction::triggered, this, &ReadAloudController::saveSpeech);
}

void ReadAloudController::createSliders()
{
    mRateSlider->setObjectName(u"rateSlider"_s);
    // applyRate divides by 100, so this range becomes -1.0 to 1.0 in the engine; for example, 50
    // becomes 0.5.
    mRateSlider->setRange(-100, 100);
    mRateSlider->setMaximumWidth(120);
    mRateSlider->setToolTip(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:tooltip", "Speaking rate: half speed to double speed"));
    mRateSlider->setAccessibleName(HostKit::i18ndc(TRANSLATION_DOMAIN, "@label accessible name", "Speaking rate"));
    connect(mRateSlider, &QSlider::valueChanged, this, &ReadAloudController::applyRate);
    mVolumeSlider->setObjectName(u"volumeSlider"_s);
    // This range becomes 0.0 to 1.0 in the engine; the default of 100 is full volume.
    mVolumeSlider->setRange(0, 100);
    mVolumeSlider->setMaximumWidth(120);
    mVolumeSlider->setToolTip(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:tooltip", "Volume"));
    mVolumeSlider->setAccessibleName(HostKit::i18ndc(TRANSLATION_DOMAIN, "@label accessible name", "Reading volume"));
    connect(mVolumeSlider, &QSlider::valueChanged, this, &ReadAloudController::applyVolume);
}

void ReadAloudController::loadSettings()
{
    // When an entry is unset, rate defaults to "0" and volume to "100". A non-numeric entry gives
    // toInt 0, which for volume means silence.
    const HostKit::ConfigGroup group(readAloudGroup);
    const QString voice = ReadAloudSettings::loadVoice();
    mSpeech->setVoiceIdentifier(voice);
    mVoiceMenu->setCurrentVoice(voice);
    mRateSlider->setValue(group.readEntry(rateKey, u"0"_s).toInt());
    mVolumeSlider->setValue(group.readEntry(volumeKey, u"100"_s).toInt());
}

// Returns empty for Ready and Error, so no state text is shown then.
QString ReadAloudController::stateText() const
{
    switch (mSpeech->state()) {
    case TextToSpeechState::Speaking:
        return HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status", "Reading aloud");
    case TextToSpeechState::Paused:
        return HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status", "Reading paused");
    case TextToSpeechState::Synthesizing:
        return HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status", "Saving speech");
    case TextToSpeechState::Error:
    case TextToSpeechState::Ready:
        break;
    }
    return {};
}

// The problem is appended only to initialization errors; while it is empty, errors are shown
// exactly as the engine reports them.
void ReadAloudController::setSetupProblem(const QString &problem)
{
    mSetupProblem = problem;
}

// For "Hello. World." (13 characters) with no selection and the cursor at 13, the rest of the text
// is empty, so from becomes 0 and the whole text is read. With the cursor at 7, only "World." is
// read. A selection of only whitespace gives a status message instead.
void ReadAloudController::readAloud()
{
    const QTextCursor cursor = mEditor->textCursor();
    const QString document = mEditor->toPlainText();
    int from = cursor.selectionStart();
    int to = cursor.hasSelection() ? cursor.selectionEnd() : int(document.size());
    // With the cursor at the end, as after typing, the whole text is what is meant.
    if (!cursor.hasSelection() && QStringView(document).mid(from).trimmed().isEmpty())
        from = 0;
    if (QStringView(document).mid(from, to - from).trimmed().isEmpty()) {
        Q_EMIT statusMessage(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status", "There is no text to read."));
        return;
    }
    Q_EMIT requestStarted();
    // Clearing this abandons any save in progress: collectSpeech drops later chunks and no file is
    // written.
    mSavingSpeech = false;
    speak(mTracker.start(mEditor->document(), from, to));
}

// Acts only during a reading; a save in progress is left running.
void ReadAloudController::stopReading()
{
    if (mTracker.isActive())
        mSpeech->stop();
}

// mReplacingRequest is true only while say() runs. A Ready the engine emits inside that call, as
// the old request is dropped, is therefore treated as replaced and does not end the new reading. A
// Ready arriving later is taken as the end.
void ReadAloudController::speak(const QString &text)
{
    mHighlight.clear();
    const QScopedValueRollback replacing(mReplacingRequest, true);
    mSpeech->say(text);
}

void ReadAloudController::readNextSentence()
{
    const std::optional<int> next = mTracker.nextSentenceStart();
    if (!next) {
        Q_EMIT statusMessage(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status", "This is the last sentence."));
        return;
    }
    restartAt(*next);
}

void ReadAloudController::readPreviousSentence()
{
    // Without an active reading there is no previous sentence, and no message is given.
    if (mTracker.isActive())
        restartAt(mTracker.previousSentenceStart());
}

// If only whitespace follows the position, nothing is spoken and the current reading carries on.
// Otherwise the new text replaces the request and the actions are checked again.
void ReadAloudController::restartAt(int position)
{
    const QString text = mTracker.restartAt(position);
    if (text.trimmed().isEmpty())
        return;
    speak(text);
    updateSentenceActions();
}

// Once the tracker is cleared, isActive is false, so later sentence and word reports are ignored
// and stopReading does nothing.
void ReadAloudController::endReading()
{
    mTracker.clear();
    mHighlight.clear();
}

void ReadAloudController::showSentence(qsizetype start, qsizetype length)
{
    // The engine reports sentences while saving speech too; only a reading is shown.
    if (!mTracker.isActive())
        return;
    // After reachSentence, updateSentenceActions checks hasCurrentSentence again, which is what
    // enables Next.
    mHighlight.showSentence(mTracker.reachSentence(start, length));
    updateSentenceActions();
}

void ReadAloudController::showWord(const QString &word, qsizetype start, qsizetype length)
{
    // Only the offsets are used; the word text itself is not needed.
    Q_UNUSED(word)
    if (mTracker.isActive())
        mHighlight.showWord(mTracker.rangeOf(start, length));
}

void ReadAloudController::updateSentenceActions()
{
    const bool reading = mTracker.isActive() && isReading(mSpeech->state());
    mPreviousSentenceAction->setEnabled(reading);
    // Where the next sentence begins is known once the voice has reached the current one.
    mNextSentenceAction->setEnabled(reading && mTracker.hasCurrentSentence());
}

void ReadAloudController::togglePause(bool paused)
{
    if (paused)
        mSpeech->pause();
    else
        mSpeech->resume();
    // The engine ignores a pause before any audio plays; the button must not claim otherwise.
    mPauseAction->setChecked(mSpeech->state() == TextToSpeechState::Paused);
}

// A cancelled dialog returns an empty path, and then nothing happens.
void ReadAloudController::saveSpeech()
{
    const QString path =
        QFileDialog::getSaveFileName(mWindow, HostKit::i18ndc(TRANSLATION_DOMAIN, "@title:window", "Save Speech as WAV"), u"speech.wav"_s,
                                     // i18n: Keep (*.wav): it is the pattern the file dialog filters with.
                                     HostKit::i18ndc(TRANSLATION_DOMAIN, "@item:inlistbox file type", "WAV audio (*.wav)"));
    if (!path.isEmpty())
        saveSpeechTo(path);
}

// Unlike reading, saving takes the selection or else the whole text, never the text from the
// cursor on.
void ReadAloudController::saveSpeechTo(const QString &path)
{
    const QTextCursor cursor = mEditor->textCursor();
    const QString text = cursor.hasSelection() ? cursor.selection().toPlainText() : mEditor->toPlainText();
    if (text.trimmed().isEmpty()) {
        Q_EMIT statusMessage(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status", "There is no text to save as speech."));
        return;
    }
    Q_EMIT requestStarted();
    endReading();
    mSpeechPath = path;
    mSpeechAudio.clear();
    mSpeechFormat = {};
    // The flag is set before synthesize, so chunks arriving during that call are kept. A Ready
    // emitted inside the call while a running reading is replaced counts as replaced, so it does
    // not finish the save with an empty buffer.
    mSavingSpeech = true;
    const QScopedValueRollback replacing(mReplacingRequest, true);
    mSpeech->synthesize(text);
}

void ReadAloudController::handleSpeechState(TextToSpeechState state)
{
    // Example: a reading runs out, the engine reports Ready with no request being replaced, the
    // reading ends, every action turns off, and if a save was running its file is written. A save
    // itself reports Synthesizing, which ends any reading and enables only Stop.
    const bool replaced = mReplacingRequest && state == TextToSpeechState::Ready;
    if (!isReading(state) && !replaced)
        endReading();
    mPauseAction->setEnabled(isReading(state));
    mPauseAction->setChecked(state == TextToSpeechState::Paused);
    mStopAction->setEnabled(isReading(state) || state == TextToSpeechState::Synthesizing);
    updateSentenceActions();
    Q_EMIT stateChanged();
    if (state == TextToSpeechState::Ready && mSavingSpeech && !replaced)
        finishSavingSpeech();
}

void ReadAloudController::handleSpeechError(QTextToSpeech::ErrorReason reason, const QString &message)
{
    // Any error drops the save, so the Ready that follows does not write partial audio. An
    // initialization error is shown as "<error> (<setup problem>)" when a setup problem is known.
    mSavingSpeech = false;
    if (reason == QTextToSpeech::ErrorReason::Initialization && !mSetupProblem.isEmpty())
        // i18n: %1 is an error, %2 what in the setup caused it.
        Q_EMIT errorMessage(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info <error> (<cause>)", "%1 (%2)", message, mSetupProblem));
    else
        Q_EMIT errorMessage(message);
}

// Chunks are appended only while saving; each chunk overwrites the format, so the file uses the
// last one's.
void ReadAloudController::collectSpeech(const QAudioFormat &format, const QByteArray &data)
{
    if (!mSavingSpeech)
        return;
    mSpeechFormat = format;
    mSpeechAudio.append(data);
}

void ReadAloudController::finishSavingSpeech()
{
    mSavingSpeech = false;
    if (mSpeechAudio.isEmpty() || !mSpeechFormat.isValid()) {
        // Stopped before any audio came: nothing to write, and no empty file either.
        Q_EMIT statusMessage(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status", "No speech was saved."));
        return;
    }
    QString error;
    if (!WavFile::write(mSpeechPath, mSpeechFormat, mSpeechAudio, &error)) {
        Q_EMIT errorMessage(error);
        return;
    }
    // durationForBytes returns microseconds. For example, 120000 bytes of 16-bit mono audio at
    // 24000 Hz (48000 bytes a second) gives 2500000, shown as "2.5".
    const double seconds = double(mSpeechFormat.durationForBytes(mSpeechAudio.size())) / 1e6;
    const QString duration = QString::number(seconds, 'f', 1);
    // i18n: %1 is a duration in seconds, %2 the file.
    Q_EMIT statusMessage(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:status", "Saved %1 s of speech to %2.", duration, mSpeechPath));
    mSpeechAudio.clear();
}

void ReadAloudController::selectVoice(const QString &identifier)
{
    // The voice is stored only when the engine accepts it, and the setting is synced at once; rate
    // and volume are written without a sync.
    if (!mSpeech->setVoiceIdentifier(identifier)) {
        Q_EMIT errorMessage(HostKit::i18nd(TRANSLATION_DOMAIN, "The voice %1 cannot be used.", identifier));
        return;
    }
    HostKit::ConfigGroup group(readAloudGroup);
    group.writeEntry(voiceKey, identifier);
    group.sync();
}

void ReadAloudController::applyRate(int value)
{
    // The value is written on every slider step; for example, -50 becomes an engine rate of -0.5.
    mSpeech->setRate(value / 100.0);
    HostKit::ConfigGroup group(readAloudGroup);
    group.writeEntry(rateKey, QString::number(value));
}

void ReadAloudController::applyVolume(int value)
{
    mSpeech->setVolume(value / 100.0);
    HostKit::ConfigGroup group(readAloudGroup);
    group.writeEntry(volumeKey, QString::number(value));
}
