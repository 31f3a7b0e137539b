/*
 * Loads and saves the editor's dictation preferences. The vocabulary and the silence timeout pass
 * straight through to the whisper utilities. The spoken-commands switch and the push-to-talk key
 * live in the editor's own config group, and each of those saves writes one entry and syncs the
 * group before returning.
 */
#include "dictationsettings.h"

#include <configgroup.h>
#include <whisperspeechtotextutils.h>

using namespace Qt::Literals::StringLiterals;

namespace
{
const QString editorGroup = u"Editor"_s;
const QString spokenCommandsKey = u"SpokenCommands"_s;
const QString pushToTalkKey = u"PushToTalkKey"_s;

void saveEditorEntry(const QString &key, const QString &value)
{
    HostKit::ConfigGroup group(editorGroup);
    group.writeEntry(key, value);
    group.sync();
}
} // namespace

namespace DictationSettings
{
// The vocabulary and the end on silence are whisper settings, shared with every host.
QStringList loadHotwords()
{
    return WhisperSpeechToTextUtils::loadHotwords();
}

void saveHotwords(const QStringList &words)
{
    WhisperSpeechToTextUtils::saveHotwords(words);
}

double loadEndAfterSilence()
{
    return WhisperSpeechToTextUtils::loadEndAfterSilence();
}

void saveEndAfterSilence(double seconds)
{
    WhisperSpeechToTextUtils::saveEndAfterSilence(seconds);
}

bool loadSpokenCommands()
{
    // A missing entry defaults to "true", and any stored text other than exactly "false" counts as
    // on, so an absent or unexpected value leaves spoken commands enabled.
    return HostKit::ConfigGroup(editorGroup).readEntry(spokenCommandsKey, u"true"_s) != "false"_L1;
}

void saveSpokenCommands(bool on)
{
    saveEditorEntry(spokenCommandsKey, on ? u"true"_s : u"false"_s);
}

QKeySequence defaultPushToTalkKey()
{
    return QKeySequence(Qt::Key_F9);
}

QKeySequence loadPushToTalkKey()
{
    const HostKit::ConfigGroup group(editorGroup);
    // F9 applies only when no entry exists; a stored empty string is still an entry and parses to
    // an empty sequence.
    if (!group.hasKey(pushToTalkKey))
        return defaultPushToTalkKey();
    return QKeySequence::fromString(group.readEntry(pushToTalkKey), QKeySequence::PortableText);
}

void savePushToTalkKey(const QKeySequence &key)
{
    // PortableText matches the format loadPushToTalkKey parses with, so a saved key reads back as
    // the same sequence.
    saveEditorEntry(pushToTalkKey, key.toString(QKeySequence::PortableText));
}
} // namespace DictationSettings
