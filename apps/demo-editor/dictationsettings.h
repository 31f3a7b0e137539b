#pragma once

#include <QKeySequence>
#include <QString>
#include <QStringList>

// The dictation choices the editor keeps beyond the library's own: the vocabulary and the
// silence that ends an utterance (shared with other hosts through the whisper group), and
// the editor's spoken-commands switch and push-to-talk key.
namespace DictationSettings
{
[[nodiscard]] QStringList loadHotwords();
void saveHotwords(const QStringList &words);
// Seconds of silence after speech that end an utterance; 0 when off.
[[nodiscard]] double loadEndAfterSilence();
void saveEndAfterSilence(double seconds);

[[nodiscard]] bool loadSpokenCommands();
void saveSpokenCommands(bool on);

[[nodiscard]] QKeySequence defaultPushToTalkKey();
// An empty sequence turns push-to-talk off.
[[nodiscard]] QKeySequence loadPushToTalkKey();
void savePushToTalkKey(const QKeySequence &key);
} // namespace DictationSettings
