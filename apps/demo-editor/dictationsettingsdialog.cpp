/*
 * Builds a form that edits the whisper dictation preferences and the editor's own dictation
 * settings. The constructor fills each field from stored values, and save writes them all back
 * once the dialog is accepted. Combo boxes carry the stored value as item data, with an empty
 * string for the automatic choice; selectData and currentValue map between stored strings and
 * entries. The language box is editable, so languageValue turns its text into one code or a
 * comma-separated list of codes. The vocabulary is edited as one word per line and is cleared of
 * blanks and duplicates before saving.
 */
#include "dictationsettingsdialog.h"
#include "dictationsettings.h"

#include <translation.h>
#include <whisperspeechtotextmodelcombobox.h>
#include <whisperspeechtotextutils.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QKeySequenceEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace
{
// Languages whisper recognises well; any other code can be typed in.
constexpr const char *const commonLanguages[] = {"ar", "cs", "da", "de", "el", "en", "es", "fi", "fr", "hi", "hu", "it",
                                                 "ja", "ko", "nl", "no", "pl", "pt", "ro", "ru", "sv", "tr", "uk", "zh"};

// The first entry carries an empty code for automatic detection. Each listed code then shows its
// language name next to the code and stores the code as data, e.g. "de" appears as "German (de)"
// in an English locale.
void fillLanguages(QComboBox *comboBox)
{
    comboBox->addItem(HostKit::i18ndc(TRANSLATION_DOMAIN, "@item:inlistbox language", "Detect automatically"), QString());
    for (const char *code : commonLanguages) {
        const QString language = QLocale::languageToString(QLocale(QString::fromLatin1(code)).language());
        comboBox->addItem(HostKit::i18ndc(TRANSLATION_DOMAIN, "@item:inlistbox <language> (<language code>)", "%1 (%2)", language,
                                          QString::fromLatin1(code)),
                          QString::fromLatin1(code));
    }
}
} // namespace

DictationSettingsDialog::DictationSettingsDialog(QWidget *parent)
    : QDialog(parent)
    , mModelComboBox(new WhisperSpeechToTextModelComboBox(this))
    , mLanguageComboBox(new QComboBox(this))
    , mComputeTypeComboBox(new QComboBox(this))
    , mDeviceComboBox(new QComboBox(this))
    , mVocabularyEdit(new QPlainTextEdit(this))
    , mEndAfterSilenceSpinBox(new QDoubleSpinBox(this))
    , mSpokenCommandsCheckBox(new QCheckBox(HostKit::i18ndc(TRANSLATION_DOMAIN, "@option:check", "Understand &spoken punctuation and commands"), this))
    , mPushToTalkKeyEdit(new QKeySequenceEdit(this))
{
    setWindowTitle(HostKit::i18ndc(TRANSLATION_DOMAIN, "@title:window", "Dictation Settings"));
    mModelComboBox->setObjectName(u"modelComboBox"_s);
    mLanguageComboBox->setObjectName(u"languageComboBox"_s);
    mComputeTypeComboBox->setObjectName(u"computeTypeComboBox"_s);
    mDeviceComboBox->setObjectName(u"deviceComboBox"_s);
    mVocabularyEdit->setObjectName(u"vocabularyEdit"_s);
    mEndAfterSilenceSpinBox->setObjectName(u"endAfterSilenceSpinBox"_s);
    mSpokenCommandsCheckBox->setObjectName(u"spokenCommandsCheckBox"_s);
    mPushToTalkKeyEdit->setObjectName(u"pushToTalkKeyEdit"_s);

    fillLanguages(mLanguageComboBox);
    // Several languages may be typed, "de, en": each utterance is then recognised in the most
    // likely of them, never in another.
    mLanguageComboBox->setEditable(true);
    // NoInsert keeps typed text out of the item list, so the list stays the fixed set and
    // languageValue reads the typed text directly.
    mLanguageComboBox->setInsertPolicy(QComboBox::NoInsert);
    mLanguageComboBox->setToolTip(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:tooltip",
                                                  "Choose a language, or type several codes such as “de, en”: each utterance is then "
                                                  "written in the most likely of them."));
    // An empty data value stands for the device's default; each listed type is stored under its
    // own name.
    mComputeTypeComboBox->addItem(HostKit::i18ndc(TRANSLATION_DOMAIN, "@item:inlistbox compute type", "Default for the device"), QString());
    for (const QString &type : {u"int8"_s, u"int8_float16"_s, u"float16"_s, u"float32"_s})
        mComputeTypeComboBox->addItem(type, type);
    mDeviceComboBox->addItem(HostKit::i18ndc(TRANSLATION_DOMAIN, "@item:inlistbox device", "Automatic"), QString());
    mDeviceComboBox->addItem(HostKit::i18ndc(TRANSLATION_DOMAIN, "@item:inlistbox device", "Processor (cpu)"), u"cpu"_s);
    mDeviceComboBox->addItem(HostKit::i18ndc(TRANSLATION_DOMAIN, "@item:inlistbox device", "Graphics card (cuda)"), u"cuda"_s);

    // Seen when the catalogue cannot be read, which takes a working whisper setup.
    mModelComboBox->setPlaceholderText(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:placeholder", "No model list: set up dictation first"));
    mModelComboBox->setCurrentModel(WhisperSpeechToTextUtils::loadModel());
    mModelComboBox->fill();
    // Each stored value is matched against item data, so a stored empty string selects the
    // automatic entry of its box.
    selectData(mLanguageComboBox, WhisperSpeechToTextUtils::loadLanguage());
    selectData(mComputeTypeComboBox, WhisperSpeechToTextUtils::loadComputeType());
    selectData(mDeviceComboBox, WhisperSpeechToTextUtils::loadDevice());
    setUpDictationFields();

    auto form = new QFormLayout;
    form->addRow(HostKit::i18ndc(TRANSLATION_DOMAIN, "@label:listbox", "&Model:"), mModelComboBox);
    form->addRow(HostKit::i18ndc(TRANSLATION_DOMAIN, "@label:listbox", "&Language:"), mLanguageComboBox);
    form->addRow(HostKit::i18ndc(TRANSLATION_DOMAIN, "@label:listbox", "Compute &type:"), mComputeTypeComboBox);
    form->addRow(HostKit::i18ndc(TRANSLATION_DOMAIN, "@label:listbox", "&Device:"), mDeviceComboBox);
    form->addRow(HostKit::i18ndc(TRANSLATION_DOMAIN, "@label:textbox", "&Vocabulary:"), mVocabularyEdit);
    form->addRow(HostKit::i18ndc(TRANSLATION_DOMAIN, "@label:spinbox", "End after s&ilence:"), mEndAfterSilenceSpinBox);
    form->addRow(mSpokenCommandsCheckBox);
    form->addRow(HostKit::i18ndc(TRANSLATION_DOMAIN, "@label:textbox", "&Push-to-talk key:"), mPushToTalkKeyEdit);

    auto buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(u"okButton"_s);
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(u"cancelButton"_s);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Because this connection is made in the constructor, save runs before any accepted handler a
    // caller connects afterwards, and Cancel leaves every stored setting as it was.
    connect(this, &QDialog::accepted, this, &DictationSettingsDialog::save);

    auto layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
}

DictationSettingsDialog::~DictationSettingsDialog() = default;

void DictationSettingsDialog::save() const
{
    // An empty chooser (the catalogue could not be read) must not wipe the stored model.
    if (!mModelComboBox->currentModel().isEmpty())
        WhisperSpeechToTextUtils::saveModel(mModelComboBox->currentModel());
    // Unlike the model, these are saved even when empty, since an empty value means the automatic
    // choice.
    WhisperSpeechToTextUtils::saveLanguage(languageValue());
    WhisperSpeechToTextUtils::saveComputeType(currentValue(mComputeTypeComboBox));
    WhisperSpeechToTextUtils::saveDevice(currentValue(mDeviceComboBox));
    DictationSettings::saveHotwords(vocabulary());
    DictationSettings::saveEndAfterSilence(mEndAfterSilenceSpinBox->value());
    DictationSettings::saveSpokenCommands(mSpokenCommandsCheckBox->isChecked());
    DictationSettings::savePushToTalkKey(mPushToTalkKeyEdit->keySequence());
}

void DictationSettingsDialog::setUpDictationFields()
{
    mVocabularyEdit->setPlaceholderText(
        HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:placeholder", "Names and words to spell as written here, one per line"));
    mVocabularyEdit->setToolTip(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:tooltip",
                                                "Whisper is told to expect these, and they keep their capitals in a sentence."));
    // Tab moves on, as in every other field; the list is one entry per line.
    mVocabularyEdit->setTabChangesFocus(true);
    // One hotword per line, the same layout vocabulary splits on when saving.
    mVocabularyEdit->setPlainText(DictationSettings::loadHotwords().join(u'\n'));

    // The range starts at 0, so the minimum shows the special text instead of a number, matching 0
    // meaning off.
    mEndAfterSilenceSpinBox->setRange(0, 10);
    mEndAfterSilenceSpinBox->setDecimals(1);
    mEndAfterSilenceSpinBox->setSingleStep(0.5);
    mEndAfterSilenceSpinBox->setSpecialValueText(HostKit::i18ndc(TRANSLATION_DOMAIN, "@item end after silence", "Off"));
    // i18n: after a number of seconds.
    mEndAfterSilenceSpinBox->setSuffix(HostKit::i18ndc(TRANSLATION_DOMAIN, "@item:valuesuffix seconds", " s"));
    mEndAfterSilenceSpinBox->setToolTip(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:tooltip",
                                                        "Dictation finishes by itself after this much silence following speech."));
    mEndAfterSilenceSpinBox->setValue(DictationSettings::loadEndAfterSilence());

    mSpokenCommandsCheckBox->setToolTip(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:tooltip",
                                                        "Saying “comma”, “new paragraph” or “scratch that” writes or does what it names."));
    mSpokenCommandsCheckBox->setChecked(DictationSettings::loadSpokenCommands());

    mPushToTalkKeyEdit->setClearButtonEnabled(true);
    mPushToTalkKeyEdit->setToolTip(HostKit::i18ndc(TRANSLATION_DOMAIN, "@info:tooltip",
                                                   "Hold this key in the editor to dictate; letting go finishes. Clear it to turn this off."));
    mPushToTalkKeyEdit->setKeySequence(DictationSettings::loadPushToTalkKey());
}

QStringList DictationSettingsDialog::vocabulary() const
{
    QStringList words;
    // Splitting on newlines gives one candidate per line, blank lines included; the loop below
    // drops those.
    const QStringList lines = mVocabularyEdit->toPlainText().split(u'\n');
    for (const QString &line : lines) {
        // simplified trims both ends and collapses inner runs of whitespace, e.g. "  New   York "
        // becomes "New York". Empty results are skipped, and an exact, case-sensitive repeat of an
        // earlier word is dropped, so first-seen order is kept.
        const QString word = line.simplified();
        if (!word.isEmpty() && !words.contains(word))
            words.append(word);
    }
    return words;
}

void DictationSettingsDialog::selectData(QComboBox *comboBox, const QString &value)
{
    // findData compares item data, not text. A stored "cuda" finds the graphics card entry, while
    // a stored "de,en" matches nothing and is added as a new entry showing that text.
    int index = comboBox->findData(value);
    if (index < 0) {
        // A value stored by another host or typed in elsewhere stays selectable.
        comboBox->addItem(value, value);
        index = comboBox->count() - 1;
    }
    comboBox->setCurrentIndex(index);
}

QString DictationSettingsDialog::currentValue(const QComboBox *comboBox)
{
    // Returns the current entry's data, never its translated label. Text typed into an editable
    // box is not read here, which is why save uses languageValue for the language.
    return comboBox->currentData().toString();
}

// The chosen entry's code, or the typed list: each part an entry's text ("German (de)"), a
// code in brackets, or a code as typed.
QString DictationSettingsDialog::languageValue() const
{
    const QString typed = mLanguageComboBox->currentText().trimmed();
    // An exact, case-sensitive match on an entry's text gives that entry's data, so "Detect
    // automatically" saves an empty string and an entry added by selectData saves its own value.
    const int chosen = mLanguageComboBox->findText(typed);
    if (chosen >= 0)
        return mLanguageComboBox->itemData(chosen).toString();
    QStringList codes;
    // Captures the last bracketed group at the end of a part, with trailing whitespace allowed, so
    // an edited "Deutsch (DE)" still yields "DE", which is lowered to "de" below.
    static const QRegularExpression bracketedCode(u"\\(([^()]+)\\)\\s*$"_s);
    // Trace for "German (de), EN, de": the first part matches an entry and gives "de", "EN"
    // becomes "en", and the repeated "de" is dropped, so "de,en" is returned. Text of only commas
    // leaves no parts and returns an empty string, the automatic choice.
    const QStringList parts = typed.split(u',', Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const int index = mLanguageComboBox->findText(part.trimmed());
        const QRegularExpressionMatch match = bracketedCode.match(part);
        const QString code = index >= 0 ? mLanguageComboBox->itemData(index).toString()
                                        : (match.hasMatch() ? match.captured(1) : part).trimmed().toLower();
        if (!code.isEmpty() && !codes.contains(code))
            codes.append(code);
    }
    return codes.join(u',');
}
