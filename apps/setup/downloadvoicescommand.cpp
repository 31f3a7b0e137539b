/*
 * Downloads the kokoro model together with the named voices, or with every known voice under
 * --all. start first resolves the requested identifiers against the full voice list, so unknown
 * ones are rejected before the installation is checked. It then runs one download job whose
 * per-file progress drives a bar counted in files. Job messages pass through printMessage so they
 * interleave cleanly with the bar, and the done or failed signal ends the command through finish
 * with Success or JobFailed.
 */
#include "downloadvoicescommand.h"
#include "console.h"
#include "feature.h"

#include <texttospeechkokorodownloadvoicejob.h>
#include <texttospeechkokoroutils.h>
#include <translation.h>

using namespace Qt::Literals::StringLiterals;
using namespace TextEditTextToSpeech;

DownloadVoicesCommand::DownloadVoicesCommand(const QStringList &voices, bool all, QObject *parent)
    : Command(parent)
    , mVoices(voices)
    , mAll(all)
    , mErrorStream(stderr)
    , mProgressBar(&mErrorStream, Console::isTerminal(stderr))
{
    // Label and unit stay the same for the whole command, so they are set once here rather than
    // per download.
    mProgressBar.setLabel(HostKit::i18ndc(TRANSLATION_DOMAIN, "@label progress of a download", "voices"));
    mProgressBar.setUnit(TerminalProgressBar::Unit::Files);
}

void DownloadVoicesCommand::start()
{
    // Voices are checked before the installation, so a mistyped identifier is reported as bad
    // usage even when kokoro is missing.
    if (!resolveVoices()) {
        finish(BadUsage);
        return;
    }
    if (reportIfNotInstalled(Feature(Feature::Kind::Kokoro), true)) {
        finish(NotInstalled);
        return;
    }

    // With mAll, resolveVoices has already replaced mVoices with the full list, so its size is the
    // count of every known voice; the singular form applies only when that list holds one.
    if (mAll)
        Console::out(HostKit::i18ndp(TRANSLATION_DOMAIN, "Downloading the kokoro model and its %1 voice.",
                                     "Downloading the kokoro model and all %1 voices.", mVoices.size()));
    else
        // i18n: %1 is a list of voice identifiers, one or more.
        Console::out(HostKit::i18nd(TRANSLATION_DOMAIN, "Downloading the kokoro model and the voice(s) %1.", mVoices.join(u", "_s)));
    auto job = new TextToSpeechKokoroDownloadVoiceJob(this);
    job->setVoices(mVoices);
    connect(job, &TextToSpeechKokoroDownloadVoiceJob::downloadMessage, this, &DownloadVoicesCommand::printMessage);
    // Progress arrives as counts of files rather than bytes, which the bar shows through its Files
    // unit.
    connect(job, &TextToSpeechKokoroDownloadVoiceJob::downloadProgress, this, [this](int index, int total) {
        // An error event without a position carries no progress.
        if (total > 0)
            mProgressBar.setProgress(index, total);
    });
    connect(job, &TextToSpeechKokoroDownloadVoiceJob::downloadVoicesDone, this, [this] {
        mProgressBar.finish();
        Console::out(HostKit::i18nd(TRANSLATION_DOMAIN, "Voices downloaded."));
        finish(Success);
    });
    connect(job, &TextToSpeechKokoroDownloadVoiceJob::downloadVoicesFailed, this, [this] {
        mProgressBar.finish();
        Console::error(HostKit::i18nd(TRANSLATION_DOMAIN, "Unable to download the voices."));
        finish(JobFailed);
    });
    job->start();
}

bool DownloadVoicesCommand::resolveVoices()
{
    QStringList known;
    // known keeps the order of the full voice list, and --all downloads in that order.
    const QList<TextToSpeechKokoroUtils::KokoroVoice> voices = TextToSpeechKokoroUtils::kokoroVoices(TextToSpeechKokoroUtils::All);
    for (const TextToSpeechKokoroUtils::KokoroVoice &voice : voices)
        known.append(voice.identifier);
    if (mAll) {
        mVoices = known;
        return true;
    }

    // Every unknown identifier is gathered first, so a single error line names all of them instead
    // of stopping at the first.
    QStringList unknown;
    for (const QString &voice : std::as_const(mVoices)) {
        if (!known.contains(voice))
            unknown.append(voice);
    }
    if (!unknown.isEmpty()) {
        // i18n: %1 is a list of voice identifiers, one or more; "%2 voices" is a command line.
        Console::error(HostKit::i18nd(TRANSLATION_DOMAIN, "Unknown voice(s): %1. List the voices with: %2 voices", unknown.join(u", "_s),
                                      programName()));
        return false;
    }
    // Duplicates are removed only after validation; removeDuplicates keeps each first occurrence,
    // so "a b a" downloads a and then b.
    mVoices.removeDuplicates();
    return true;
}

void DownloadVoicesCommand::printMessage(const QString &message)
{
    // The bar shares the terminal with standard output: it steps aside for the line.
    mProgressBar.clear();
    Console::out(message);
    // Same clear, print, redraw order as in the model download: without the clear the message
    // would be written over the bar's line.
    mProgressBar.redraw();
}
