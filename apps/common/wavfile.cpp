/*
 * Reads a whole 16-bit PCM WAV into memory by draining WavStreamReader, and writes a 44-byte
 * canonical header followed by the samples. Writing goes to a device, or to a path through
 * OutputTarget. The object keeps the sample rate, channel count and samples, or an error message.
 * Any failed read clears all three, so stale audio never survives a bad file.
 */
#include "wavfile.h"

#include "outputtarget.h"
#include "wavstreamreader.h"

#include <translation.h>

#include <QFile>
#include <QtEndian>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace
{
constexpr quint16 PcmFormat = 1;
// Samples are pulled in 1 MiB (1,048,576-byte) blocks; the reader rounds each block down to whole
// frames.
constexpr qint64 ReadBlockBytes = 1 << 20;

void append16(QByteArray &data, quint16 value)
{
    char bytes[2];
    qToLittleEndian(value, bytes);
    data.append(bytes, 2);
}

void append32(QByteArray &data, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    data.append(bytes, 4);
}
} // namespace

bool WavFile::read(QIODevice *device)
{
    // The stream reader is the one parser of WAV headers; this only keeps all it reads.
    mSampleRate = 0;
    mChannelCount = 0;
    mSamples.clear();
    mErrorString.clear();
    WavStreamReader reader(device);
    if (!reader.readHeader())
        return fail(reader.errorString());
    QByteArray samples;
    // atEnd() reads one frame ahead, and the next read() hands it out first. The loop stops at the
    // end of the device, at the declared data size, or after a read error.
    while (!reader.atEnd())
        samples += reader.read(ReadBlockBytes);
    if (reader.hasError())
        return fail(reader.errorString());
    // Fields are set only after the error check, so a partial read never becomes visible.
    mSampleRate = reader.sampleRate();
    mChannelCount = reader.channelCount();
    mSamples = samples;
    return true;
}

bool WavFile::read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(HostKit::i18nd(TRANSLATION_DOMAIN, "Cannot open %1: %2", path, file.errorString()));
    return read(&file);
}

int WavFile::sampleRate() const
{
    return mSampleRate;
}

int WavFile::channelCount() const
{
    return mChannelCount;
}

QByteArray WavFile::samples() const
{
    return mSamples;
}

QString WavFile::errorString() const
{
    return mErrorString;
}

bool WavFile::fail(const QString &message)
{
    // Nothing of a file that could not be read, nor of the one read before, may pass for audio.
    mSampleRate = 0;
    mChannelCount = 0;
    mSamples.clear();
    mErrorString = message;
    return false;
}

// Example for one second of 16 kHz mono 16-bit audio: data size 32000, RIFF size 32036, byte rate
// 16000×1×2 = 32000, block align 2, bits 16. Sizes beyond 32 bits are clamped. Float formats get
// tag 3; every other format gets 1.
QByteArray WavFile::header(const QAudioFormat &format, qint64 dataSize)
{
    const int channels = format.channelCount();
    const int bytesPerSample = format.bytesPerSample();
    const bool isFloat = format.sampleFormat() == QAudioFormat::Float;
    QByteArray header;
    header.reserve(44);
    header.append("RIFF");
    append32(header, quint32(std::min<qint64>(36 + dataSize, 0xFFFFFFFF)));
    header.append("WAVEfmt ");
    append32(header, 16);
    append16(header, isFloat ? 3 : PcmFormat);
    append16(header, quint16(channels));
    append32(header, quint32(format.sampleRate()));
    append32(header, quint32(format.sampleRate() * channels * bytesPerSample));
    append16(header, quint16(channels * bytesPerSample));
    append16(header, quint16(bytesPerSample * 8));
    header.append("data");
    append32(header, quint32(std::min<qint64>(dataSize, 0xFFFFFFFF - 36)));
    return header;
}

bool WavFile::write(QIODevice *device, const QAudioFormat &format, const QByteArray &samples)
{
    const QByteArray head = header(format, samples.size());
    // A short write of either part gives false without a message; the path overload leaves the
    // message to OutputTarget::commit().
    return device->write(head) == head.size() && device->write(samples) == samples.size();
}

bool WavFile::write(const QString &path, const QAudioFormat &format, const QByteArray &samples, QString *errorString)
{
    // Through OutputTarget, "-" writes to standard output, and a file is replaced only once
    // everything is written.
    OutputTarget target(path);
    bool saved = target.open();
    if (saved) {
        // commit() tells a failed write, and lets go of a half-written file.
        write(target.device(), format, samples);
        saved = target.commit();
    }
    if (!saved && errorString)
        *errorString = target.errorString();
    return saved;
}
