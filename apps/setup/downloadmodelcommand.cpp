/*
 * Downloads one whisper model for dictation and, when asked, makes it the chosen one. start checks
 * that whisper is installed, then takes the model from the argument, else from the saved choice,
 * else from the catalogue's default, which findDefaultModel fetches asynchronously before handing
 * on to download. download runs the download job, feeding its progress to a bar on standard error
 * and its messages through printMessage. Each outcome ends the command through finish with its own
 * exit code.
 */
#include "downloadmodelcommand.h"
#include "console.h"
#include "feature.h"

#include <translation.h>
#include <whisperspeechtotextdownloadmodeljob.h>
#include <whisperspeechtotextmodelsjob.h>
#include <whisperspeechtotextutils.h>

using namespace Qt::Literals::StringLiterals;

DownloadModelCommand::DownloadModelCommand(const QString &model, bool select, QObject *parent)
    : Command(parent)
    , mModel(model)
    , mSelect(select)
    , mErrorStream(stderr)
    , mProgressBar(&mErrorStream, Console::isTerminal(stderr))
{
}

void DownloadModelCommand::start()
{
    if (reportIfNotInstalled(Feature(Feature::Kind::Whisper), true)) {
        finish(NotInstalled);
        return;
    }
    // An empty argument falls back on the saved choice: with no argument and "small" saved,
    // "small" is downloaded and the catalogue is never asked.
    const QString model = mModel.isEmpty() ? WhisperSpeechToTextUtils::loadModel() : mModel;
    if (model.isEmpty())
        findDefaultModel();
    else
        download(model);
}

void DownloadModelCommand::findDefaultModel()
{
    auto job = new WhisperSpeechToTextModelsJob(this);
    connect(job, &WhisperSpeechToTextModelsJob::modelsLoaded, this, [this](const WhisperSpeechToTextModelsJob::ModelInfos &models) {
        const QString model = WhisperSpeechToTextModelsJob::defaultModel(models);
        // A catalogue that loads but names no default ends as BadUsage rather than JobFailed, and
        // the message points to the models command.
        if (model.isEmpty()) {
            Console::error(HostKit::i18nd(
                TRANSLATION_DOMAIN, "No model is chosen and the catalogue names no default: name one (see %1 models).", programName()));
            finish(BadUsage);
            return;
        }
        Console::out(HostKit::i18nd(TRANSLATION_DOMAIN, "No model is chosen for dictation: downloading the default one, %1.", model));
        download(model);
    });
    connect(job, &WhisperSpeechToTextModelsJob::modelsFailed, this, [this] {
        Console::error(
            HostKit::i18nd(TRANSLATION_DOMAIN, "No model is chosen, and the catalogue that names the default one could not be listed."));
        finish(JobFailed);
    });
    job->start();
}

void DownloadModelCommand::download(const QString &model)
{
    // The label is set before the job starts, so the first drawn line already names the model.
    mProgressBar.setLabel(model);
    auto job = new WhisperSpeechToTextDownloadModelJob(this);
    job->setModel(model);
    connect(job, &WhisperSpeechToTextDownloadModelJob::downloadMessage, this, &DownloadModelCommand::printMessage);
    connect(job, &WhisperSpeechToTextDownloadModelJob::downloadProgress, this, [this](int percent, qint64 received, qint64 total) {
        mProgressBar.setProgress(received, total, percent);
    });
    // The model is captured by value, so the lambda still has it when the job signals later.
    connect(job, &WhisperSpeechToTextDownloadModelJob::downloadModelDone, this, [this, model] {
        mProgressBar.finish();
        // The choice is saved only after a successful download, so a failed one leaves the
        // previous choice in place.
        if (mSelect) {
            WhisperSpeechToTextUtils::saveModel(model);
            Console::out(HostKit::i18nd(TRANSLATION_DOMAIN, "The %1 model is now the one used for dictation.", model));
        }
        finish(Success);
    });
    connect(job, &WhisperSpeechToTextDownloadModelJob::downloadModelFailed, this, [this, model] {
        // The bar is finished first, so the error line does not land on a half-drawn bar line.
        mProgressBar.finish();
        Console::error(HostKit::i18nd(TRANSLATION_DOMAIN, "Unable to download the %1 model.", model));
        finish(JobFailed);
    });
    job->start();
}

void DownloadModelCommand::printMessage(const QString &message)
{
    // The bar shares the terminal with standard output: it steps aside for the line.
    mProgressBar.clear();
    Console::out(message);
    // redraw draws only once progress has been reported, so messages that come before any progress
    // leave no empty bar behind.
    mProgressBar.redraw();
}
