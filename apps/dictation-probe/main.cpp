// Runs one dictation through the installed libraries and prints what the device reports:
// partial text, the final text, and every error. Audio comes from a 16 kHz mono 16-bit WAV
// file, or is one second of silence.
#include <whisperspeechtotextdevice.h>
#include <whisperspeechtotextutils.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <cstdio>

using namespace Qt::Literals::StringLiterals;

namespace
{
// Reads bytes little-endian by walking from the highest byte down and shifting each one in; for
// example the bytes 0x80 0x3E give 0x3E80, which is 16000. It does no bounds check; callers keep
// offset + bytes within the data.
quint32 readLittleEndian(const QByteArray &data, qsizetype offset, int bytes)
{
    quint32 value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | quint8(data.at(offset + i));
    return value;
}

// The samples of a RIFF/WAVE file holding 16-bit PCM at 16 kHz, one channel; an error
// text otherwise.
QByteArray readWav(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return {};
    }
    // The whole file is read into memory at once; this tool handles one utterance.
    const QByteArray data = file.readAll();
    // A WAV file starts with a 12-byte RIFF header: "RIFF", a size, then "WAVE" at offset 8.
    if (data.size() < 12 || !data.startsWith("RIFF") || data.mid(8, 4) != "WAVE") {
        *error = u"not a WAV file"_s;
        return {};
    }
    bool formatOk = false;
    // Walks the chunks after the header; each one needs an 8-byte header (a 4-byte id and a
    // little-endian 4-byte size) before its body.
    for (qsizetype offset = 12; offset + 8 <= data.size();) {
        const QByteArray id = data.mid(offset, 4);
        const qsizetype size = readLittleEndian(data, offset + 4, 4);
        const qsizetype body = offset + 8;
        // A chunk that claims more bytes than remain ends the walk, which falls through to the
        // format error below.
        if (size > data.size() - body)
            break;
        if (id == "fmt " && size >= 16) {
            // The PCM format chunk fields: format tag 1 (PCM) at 0, channel count at 2, sample
            // rate at 4 and bits per sample at 14; all four must match.
            formatOk = readLittleEndian(data, body, 2) == 1 && readLittleEndian(data, body + 2, 2) == 1
                && readLittleEndian(data, body + 4, 4) == 16000 && readLittleEndian(data, body + 14, 2) == 16;
        } else if (id == "data") {
            // A data chunk met before a matching fmt chunk is refused.
            if (!formatOk)
                break;
            return data.mid(body, size);
        }
        // RIFF pads odd-sized chunks to an even length: a chunk of size 5 is followed by one pad
        // byte, so the next header starts at body + 6.
        offset = body + size + (size & 1);
    }
    *error = u"expected 16-bit PCM, 16000 Hz, one channel"_s;
    return {};
}

void print(FILE *stream, const QString &text)
{
    std::fprintf(stream, "%s\n", qUtf8Printable(text));
    std::fflush(stream);
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"dictation-probe"_s);

    QCommandLineParser parser;
    parser.setApplicationDescription(u"Dictates one utterance with whisper_helper.py and prints the text."_s);
    parser.addHelpOption();
    parser.addPositionalArgument(u"wav"_s, u"16 kHz mono 16-bit WAV file (default: one second of silence)"_s);
    QCommandLineOption timeoutOption(u"timeout"_s, u"Seconds to wait for the result (default 120)."_s, u"seconds"_s, u"120"_s);
    parser.addOption(timeoutOption);
    parser.process(app);

    // The default input is 32000 zero bytes: 16000 samples of 2 bytes, one second of 16 kHz mono
    // silence.
    QByteArray audio(16000 * 2, '\0');
    if (!parser.positionalArguments().isEmpty()) {
        QString error;
        audio = readWav(parser.positionalArguments().constFirst(), &error);
        if (audio.isEmpty()) {
            print(stderr, u"Cannot read %1: %2"_s.arg(parser.positionalArguments().constFirst(), error));
            // Exit code 2 means the WAV file could not be used; 1 is kept for failures of the
            // helper.
            return 2;
        }
    }

    // Prints where the environment and the helper are, or that they are missing, before trying to
    // start anything, so a failed start can be read against these lines.
    print(stdout,
          u"environment: %1"_s.arg(WhisperSpeechToTextUtils::venvPython().isEmpty()
                                       ? u"missing ("_s + WhisperSpeechToTextUtils::defaultVenvPath() + u')'
                                       : WhisperSpeechToTextUtils::defaultVenvPath()));
    print(stdout,
          u"helper: %1"_s.arg(WhisperSpeechToTextUtils::pythonScriptPath().isEmpty() ? u"not found on PATH"_s
                                                                                     : WhisperSpeechToTextUtils::pythonScriptPath()));

    WhisperSpeechToTextDevice device;
    int exitCode = 0;
    QObject::connect(&device, &WhisperSpeechToTextDevice::partialResult, &app, [](const QString &text) {
        print(stdout, u"partial: "_s + text);
    });
    QObject::connect(&device, &WhisperSpeechToTextDevice::result, &app, [](const QString &text) {
        print(stdout, u"final: "_s + text);
    });
    // Any error ends the run with exit code 1, whatever the device reports afterwards.
    QObject::connect(&device, &WhisperSpeechToTextDevice::errorOccurred, &app, [&exitCode](const QString &message) {
        print(stdout, u"error: "_s + message);
        exitCode = 1;
        QCoreApplication::quit();
    });
    QObject::connect(&device, &WhisperSpeechToTextDevice::doneListening, &app, [] {
        print(stdout, u"done"_s);
        QCoreApplication::quit();
    });

    WhisperSpeechToTextDevice::WhisperSpeechToTextDeviceInfo info;
    info.model = WhisperSpeechToTextUtils::loadModel();
    info.language = WhisperSpeechToTextUtils::loadLanguage();
    info.computeType = WhisperSpeechToTextUtils::loadComputeType();
    info.device = WhisperSpeechToTextUtils::loadDevice();
    info.hotwords = WhisperSpeechToTextUtils::loadHotwordsText();
    info.partials = true;
    // The hint is printed only when the environment's python is missing, and lists the modules the
    // helper needs.
    if (!device.initialize(std::move(info))) {
        print(stdout, u"error: the whisper helper could not be started (see the environment and helper lines above)"_s);
        if (WhisperSpeechToTextUtils::venvPython().isEmpty())
            print(stdout,
                  u"hint: create the environment with: python3 -m venv %1 && %1/bin/pip install %2"_s.arg(
                      WhisperSpeechToTextUtils::defaultVenvPath(), WhisperSpeechToTextUtils::requiredModules().join(u' ')));
        return 1;
    }

    // The device is cleared before audio is written, as Dictation does.
    device.clear();
    // 20 ms writes, as a microphone would deliver them.
    for (qsizetype position = 0; position < audio.size(); position += 640)
        device.write(audio.mid(position, 640));
    device.finish();

    // The timer starts only after every write and finish(), so it bounds the wait for the result
    // alone; the value is read as whole seconds.
    QTimer::singleShot(parser.value(timeoutOption).toInt() * 1000, &app, [&exitCode] {
        print(stdout, u"error: no result in time"_s);
        exitCode = 1;
        QCoreApplication::quit();
    });
    app.exec();
    // Still 0 only if doneListening ended the loop before any error or timeout.
    return exitCode;
}
