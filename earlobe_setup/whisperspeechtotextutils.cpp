/*
 * Finds the helper's files and reads and writes the dictation settings in the configuration group
 * named by groupName(). The path functions search PATH or build paths under the home directory,
 * and the existence checks return empty strings when a file is missing. The load and save
 * functions open a fresh ConfigGroup on every call, and each save is synced right away.
 */
#include "whisperspeechtotextutils.h"

#include <configgroup.h>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace
{
// Returns an empty string when nothing exists at the path, so callers can test availability with
// isEmpty().
QString existingOrNull(const QString &path)
{
    return QFileInfo::exists(path) ? path : QString();
}

QString load(const QString &key)
{
    // An unset key reads as an empty string.
    return HostKit::ConfigGroup(WhisperSpeechToTextUtils::groupName()).readEntry(key);
}

// An empty value removes the key: "not set" and "set to nothing" must read the same.
void save(const QString &key, const QString &value)
{
    HostKit::ConfigGroup group(WhisperSpeechToTextUtils::groupName());
    if (value.isEmpty())
        group.deleteEntry(key);
    else
        group.writeEntry(key, value);
    // Written out at once, so a ConfigGroup opened right after reads the new value.
    group.sync();
}
} // namespace

QString WhisperSpeechToTextUtils::pythonVersion()
{
    return u"python3"_s;
}

QString WhisperSpeechToTextUtils::pythonVersionPath()
{
    // Searches PATH for python3 and returns empty when it is not found.
    return QStandardPaths::findExecutable(pythonVersion());
}

QString WhisperSpeechToTextUtils::pythonScript()
{
    return u"whisper_helper.py"_s;
}

QString WhisperSpeechToTextUtils::pythonScriptPath()
{
    // The helper is found through PATH like a program, so it must be executable there; otherwise
    // the result is empty.
    return QStandardPaths::findExecutable(pythonScript());
}

QStringList WhisperSpeechToTextUtils::requiredModules()
{
    return {u"faster-whisper"_s, u"numpy"_s};
}

QString WhisperSpeechToTextUtils::defaultVenvPath()
{
    // A fixed location under the home directory; nothing here checks that it exists.
    return QDir::homePath() + "/.venv/whisper"_L1;
}

QString WhisperSpeechToTextUtils::defaultVenvPython()
{
    return defaultVenvPath() + "/bin/python"_L1;
}

QString WhisperSpeechToTextUtils::defaultVenvPip()
{
    return defaultVenvPath() + "/bin/pip"_L1;
}

QString WhisperSpeechToTextUtils::venvPython()
{
    // Empty until the environment's python exists; the self-test job's canStart() relies on this.
    return existingOrNull(defaultVenvPython());
}

QString WhisperSpeechToTextUtils::venvPip()
{
    return existingOrNull(defaultVenvPip());
}

QString WhisperSpeechToTextUtils::groupName()
{
    return u"WhisperSpeechToText"_s;
}

QString WhisperSpeechToTextUtils::modelKey()
{
    return u"Model"_s;
}

QString WhisperSpeechToTextUtils::languageKey()
{
    return u"Language"_s;
}

QString WhisperSpeechToTextUtils::computeTypeKey()
{
    return u"ComputeType"_s;
}

QString WhisperSpeechToTextUtils::deviceKey()
{
    return u"Device"_s;
}

QString WhisperSpeechToTextUtils::hotwordsKey()
{
    return u"Hotwords"_s;
}

QString WhisperSpeechToTextUtils::endAfterSilenceKey()
{
    return u"EndAfterSilence"_s;
}

QString WhisperSpeechToTextUtils::loadModel()
{
    return load(modelKey());
}

QString WhisperSpeechToTextUtils::loadLanguage()
{
    return load(languageKey());
}

QString WhisperSpeechToTextUtils::loadComputeType()
{
    return load(computeTypeKey());
}

QString WhisperSpeechToTextUtils::loadDevice()
{
    return load(deviceKey());
}

QStringList WhisperSpeechToTextUtils::loadHotwords()
{
    return HostKit::ConfigGroup(groupName()).readListEntry(hotwordsKey());
}

QString WhisperSpeechToTextUtils::loadHotwordsText()
{
    return loadHotwords().join(", "_L1);
}

double WhisperSpeechToTextUtils::loadEndAfterSilence()
{
    bool ok = false;
    const double seconds = load(endAfterSilenceKey()).toDouble(&ok);
    // Example: "1.5" gives 1.5, while "abc", "-2", "0" and "inf" all give 0.
    return ok && std::isfinite(seconds) && seconds > 0 ? seconds : 0;
}

void WhisperSpeechToTextUtils::saveModel(const QString &model)
{
    save(modelKey(), model);
}

void WhisperSpeechToTextUtils::saveLanguage(const QString &language)
{
    save(languageKey(), language);
}

void WhisperSpeechToTextUtils::saveComputeType(const QString &computeType)
{
    save(computeTypeKey(), computeType);
}

void WhisperSpeechToTextUtils::saveDevice(const QString &device)
{
    save(deviceKey(), device);
}

void WhisperSpeechToTextUtils::saveHotwords(const QStringList &hotwords)
{
    QStringList kept;
    for (const QString &word : hotwords) {
        if (!word.trimmed().isEmpty())
            kept.append(word.trimmed());
    }
    HostKit::ConfigGroup group(groupName());
    // Lists bypass save(), which handles only single strings, but they keep the same rule of
    // removing the key when empty.
    if (kept.isEmpty())
        group.deleteEntry(hotwordsKey());
    else
        group.writeListEntry(hotwordsKey(), kept);
    group.sync();
}

void WhisperSpeechToTextUtils::saveEndAfterSilence(double seconds)
{
    // NaN, infinities, zero and negative values become an empty string, which save() turns into a
    // removal.
    save(endAfterSilenceKey(), std::isfinite(seconds) && seconds > 0 ? QString::number(seconds) : QString());
}
