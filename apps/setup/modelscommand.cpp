/*
 * Lists the whisper model catalogue as a table of size, language support and states, followed by
 * notes on the environment and the chosen model. start launches two jobs at once, one for the
 * catalogue and one for the models already downloaded. Each stores its result in an optional
 * member, and printWhenComplete prints only once both are set. A failed catalogue ends the command
 * at once. A failed or impossible cache lookup is stored as an empty list so the table still
 * prints, and mCachedModelsKnown tells the notes whether that list came from the job.
 */
#include "modelscommand.h"
#include "console.h"
#include "feature.h"
#include "texttable.h"

#include <translation.h>
#include <whisperspeechtotextcachedmodelsjob.h>
#include <whisperspeechtotextutils.h>

#include <QLocale>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace
{
constexpr qint64 Mebibyte = 1024 * 1024;

QString sizeText(int sizeMib)
{
    // Multiplying by a qint64 keeps the byte count out of int overflow for large sizes.
    const qint64 bytes = sizeMib * Mebibyte;
    // Whole mebibytes read well; gibibytes need their first decimal.
    const int precision = sizeMib < 1024 ? 0 : 1;
    return QLocale().formattedDataSize(bytes, precision, QLocale::DataSizeIecFormat);
}
} // namespace

ModelsCommand::ModelsCommand(QObject *parent)
    : Command(parent)
{
}

void ModelsCommand::start()
{
    const Feature whisper(Feature::Kind::Whisper);
    if (reportIfNotInstalled(whisper, false)) {
        finish(NotInstalled);
        return;
    }
    // The listing is refused only when both the environment's python and the system python are
    // missing.
    if (whisper.venvPython().isEmpty() && whisper.systemPythonPath().isEmpty()) {
        const QString python = whisper.systemPython();
        // i18n: %1 is the python interpreter, such as python3.
        Console::error(HostKit::i18nd(TRANSLATION_DOMAIN, "Neither the whisper environment nor %1 was found: install %1.", python));
        finish(NotInstalled);
        return;
    }
    // The choice is read once, so every row and the notes compare against the same value.
    mChosenModel = WhisperSpeechToTextUtils::loadModel();

    auto job = new WhisperSpeechToTextModelsJob(this);
    connect(job, &WhisperSpeechToTextModelsJob::modelsLoaded, this, [this](const WhisperSpeechToTextModelsJob::ModelInfos &models) {
        mModels = models;
        printWhenComplete();
    });
    connect(job, &WhisperSpeechToTextModelsJob::modelsFailed, this, [this] {
        Console::error(HostKit::i18nd(TRANSLATION_DOMAIN, "Unable to list the whisper models."));
        finish(JobFailed);
    });
    job->start();
    // Both jobs run at once, and their results may arrive in either order.
    startCachedModelsJob();
}

void ModelsCommand::startCachedModelsJob()
{
    // Without an environment nothing can have been downloaded through it.
    if (WhisperSpeechToTextUtils::venvPython().isEmpty()) {
        // An empty list rather than an unset one, so printWhenComplete does not wait for a job
        // that never runs.
        mCachedModels = QStringList();
        return;
    }
    auto job = new WhisperSpeechToTextCachedModelsJob(this);
    connect(job, &WhisperSpeechToTextCachedModelsJob::cachedModelsLoaded, this, [this](const QStringList &models) {
        mCachedModels = models;
        mCachedModelsKnown = true;
        printWhenComplete();
    });
    connect(job, &WhisperSpeechToTextCachedModelsJob::cachedModelsFailed, this, [this] {
        // A failure also yields an empty list: the table prints with no "downloaded" states, and
        // printNotes reports that the cache could not be read.
        mCachedModels = QStringList();
        printWhenComplete();
    });
    job->start();
}

void ModelsCommand::printWhenComplete()
{
    // Only an unset optional waits; an empty list counts as a result.
    if (!mModels || !mCachedModels)
        return;
    printTable();
    printNotes();
    finish(Success);
}

void ModelsCommand::printTable() const
{
    TextTable table({HostKit::i18ndc(TRANSLATION_DOMAIN, "@title:column identifier", "ID"),
                     HostKit::i18ndc(TRANSLATION_DOMAIN, "@title:column", "NAME"),
                     HostKit::i18ndc(TRANSLATION_DOMAIN, "@title:column", "SIZE"),
                     HostKit::i18ndc(TRANSLATION_DOMAIN, "@title:column", "MULTILINGUAL"),
                     HostKit::i18ndc(TRANSLATION_DOMAIN, "@title:column", "STATE")});
    for (const WhisperSpeechToTextModelsJob::ModelInfo &model : std::as_const(*mModels)) {
        table.addRow({model.identifier, model.name, sizeText(model.sizeMib),
                      model.multilingual ? HostKit::i18ndc(TRANSLATION_DOMAIN, "@item:intable multilingual", "yes")
                                         : HostKit::i18ndc(TRANSLATION_DOMAIN, "@item:intable multilingual", "no"),
                      states(model).join(u", "_s)});
    }
    const QStringList lines = table.lines();
    for (const QString &line : lines)
        Console::out(line);
}

void ModelsCommand::printNotes() const
{
    if (WhisperSpeechToTextUtils::venvPython().isEmpty())
        Console::out(HostKit::i18nd(
            TRANSLATION_DOMAIN, "No model is downloaded yet: the whisper environment does not exist. Create it with: %1 install whisper",
            programName()));
    else if (!mCachedModelsKnown)
        Console::error(HostKit::i18nd(TRANSLATION_DOMAIN, "Which models are downloaded could not be found out."));

    if (mChosenModel.isEmpty()) {
        // i18n: "%1 download-model ID --select" is a command line; ID stands for the model's identifier.
        Console::out(HostKit::i18nd(TRANSLATION_DOMAIN, "No model is chosen for dictation. Choose one with: %1 download-model ID --select",
                                    programName()));
        return;
    }
    // The saved choice may name a model the catalogue does not list, which the note then points
    // out.
    const bool listed = std::any_of(mModels->cbegin(), mModels->cend(), [this](const WhisperSpeechToTextModelsJob::ModelInfo &model) {
        return model.identifier == mChosenModel;
    });
    if (!listed)
        Console::out(HostKit::i18nd(TRANSLATION_DOMAIN, "The model chosen for dictation, %1, is not in the catalogue.", mChosenModel));
}

// Several states can apply at once and are joined by commas, e.g. "default, downloaded, chosen"; a
// model with none gets an empty cell.
QStringList ModelsCommand::states(const WhisperSpeechToTextModelsJob::ModelInfo &model) const
{
    QStringList result;
    if (model.isDefault)
        result.append(HostKit::i18ndc(TRANSLATION_DOMAIN, "@item:intable state of a model", "default"));
    if (mCachedModels->contains(model.identifier))
        result.append(HostKit::i18ndc(TRANSLATION_DOMAIN, "@item:intable state of a model", "downloaded"));
    if (model.identifier == mChosenModel)
        result.append(HostKit::i18ndc(TRANSLATION_DOMAIN, "@item:intable state of a model", "chosen"));
    return result;
}
