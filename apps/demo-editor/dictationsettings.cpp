#include "dictationsettings.h"

#include <configgroup.h>
#include <whisperspeechtotextutils.h>

using namespace Qt::Literals::StringLiterals;

namespace
{
const QString editorGroup = u"Editor"_s;
const QString spokenCommandsKey = u"SpokenCommands"_s;
const QString pushToTalkKey = u"PushToTalkKey"_s;

void saveWhisperEntry(const QString &key, const QString &value)
{
    HostKit::ConfigGroup group(WhisperSpeechToTextUtils::groupName());
    if (value.isEmpty())
        group.deleteEntry(key);
    else
        group.writeEntry(key, value);
    group.sync();
}

void saveEditorEntry(const QString &key, const QString &value)
{
    HostKit::ConfigGroup group(editorGroup);
    group.writeEntry(key, value);
    group.sync();
}
} // namespace

namespace DictationSettings
{
// TODO(integration): the vocabulary and the end of an utterance on silence belong to
// WhisperSpeechToTextUtils (loadHotwords()/saveHotwords(), loadEndAfterSilence()/
// saveEndAfterSilence()). Until they are there, these four store them under the same group and
// keys; once they are, each of the four becomes a call to its namesake in the utils.
QStringList loadHotwords()
{
    const QString stored = HostKit::ConfigGroup(WhisperSpeechToTextUtils::groupName()).readEntry(u"Hotwords"_s);
    return stored.split(u'\n', Qt::SkipEmptyParts);
}

void saveHotwords(const QStringList &words)
{
    saveWhisperEntry(u"Hotwords"_s, words.join(u'\n'));
}

double loadEndAfterSilence()
{
    bool ok = false;
    const double seconds = HostKit::ConfigGroup(WhisperSpeechToTextUtils::groupName()).readEntry(u"EndAfterSilence"_s).toDouble(&ok);
    return ok && seconds > 0 ? seconds : 0;
}

void saveEndAfterSilence(double seconds)
{
    saveWhisperEntry(u"EndAfterSilence"_s, seconds > 0 ? QString::number(seconds) : QString());
}
// End of the part that moves to WhisperSpeechToTextUtils.

bool loadSpokenCommands()
{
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
    if (!group.hasKey(pushToTalkKey))
        return defaultPushToTalkKey();
    return QKeySequence::fromString(group.readEntry(pushToTalkKey), QKeySequence::PortableText);
}

void savePushToTalkKey(const QKeySequence &key)
{
    saveEditorEntry(pushToTalkKey, key.toString(QKeySequence::PortableText));
}
} // namespace DictationSettings
