#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QKeySequenceEdit;
class QPlainTextEdit;
class WhisperSpeechToTextModelComboBox;

// The dictation choices the library keeps for the user: model, language, compute type and
// device, the vocabulary, the end on silence, and the editor's spoken commands and push-to-talk
// key. They take effect with the next dictation.
class DictationSettingsDialog : public QDialog
{
    Q_OBJECT
public:
    explicit DictationSettingsDialog(QWidget *parent = nullptr);
    ~DictationSettingsDialog() override;

    void save() const;

private:
    void setUpDictationFields();
    [[nodiscard]] QStringList vocabulary() const;
    static void selectData(QComboBox *comboBox, const QString &value);
    static QString currentValue(const QComboBox *comboBox);
    [[nodiscard]] QString languageValue() const;

    WhisperSpeechToTextModelComboBox *const mModelComboBox;
    QComboBox *const mLanguageComboBox;
    QComboBox *const mComputeTypeComboBox;
    QComboBox *const mDeviceComboBox;
    QPlainTextEdit *const mVocabularyEdit;
    QDoubleSpinBox *const mEndAfterSilenceSpinBox;
    QCheckBox *const mSpokenCommandsCheckBox;
    QKeySequenceEdit *const mPushToTalkKeyEdit;
};
