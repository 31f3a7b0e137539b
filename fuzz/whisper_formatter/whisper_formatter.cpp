#include "fuzzsupport.h"

#include <whisperspeechtotextformatter.h>

#include <QStringList>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::silenceLogging();
    return 0;
}

// Input: a flags byte (bit 0: spoken commands), then recognised text, the text before the
// cursor, the text after it and the language, separated by 0x1f, all in UTF-8.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using FuzzSupport::require;
    if (size == 0)
        return 0;
    const bool commands = data[0] & 1;
    const QList<QByteArray> fields = FuzzSupport::bytes(data + 1, size - 1).split('\x1f');
    const auto field = [&fields](qsizetype index) { return QString::fromUtf8(fields.value(index)); };
    const QString recognised = field(0);
    const QString before = field(1);
    const QString after = field(2);
    const QString language = field(3);

    WhisperSpeechToTextFormatter::Options options;
    options.spokenCommands = commands;
    options.vocabulary = field(4).split(u'\n', Qt::SkipEmptyParts);
    const auto insertion = WhisperSpeechToTextFormatter::format(recognised, before, after, language, options);
    const auto again = WhisperSpeechToTextFormatter::format(recognised, before, after, language, options);
    require(insertion.text == again.text && insertion.scratchPrevious == again.scratchPrevious
                && insertion.remainder == again.remainder,
            "formatting is deterministic");
    // fromUtf8() gives valid UTF-16; cutting or recasing must not split a surrogate pair.
    require(insertion.text.isValidUtf16() && insertion.remainder.isValidUtf16(), "the text stays valid UTF-16");
    require(commands || !insertion.scratchPrevious, "without commands nothing is scratched");
    require(insertion.scratchPrevious || insertion.remainder.isEmpty(), "a remainder only comes with a scratch");
    if (recognised.trimmed().isEmpty())
        require(insertion.text.isEmpty() && !insertion.scratchPrevious, "nothing recognised, nothing inserted");
    if (!insertion.text.isEmpty())
        require(!insertion.text.startsWith(u"  "_s) && !insertion.text.endsWith(u"  "_s), "at most one blank at each end");
    return 0;
}
