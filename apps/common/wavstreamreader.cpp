/*
 * Parses a RIFF/WAVE header from a device that may be sequential, walking the chunks until "data".
 * Only 16-bit PCM is accepted, including inside the extensible wrapper. Samples are then handed
 * out in whole frames, bounded by the declared data size unless that size is open-ended.
 * readHeader() must succeed first; until a format is known, read() returns nothing. Errors are
 * sticky: fail() keeps the first message and ends the stream.
 */
#include "wavstreamreader.h"

#include <translation.h>

#include <QIODevice>
#include <QtEndian>

#include <algorithm>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace
{
constexpr quint16 PcmFormat = 1;
constexpr quint16 ExtensibleFormat = 0xFFFE;
constexpr qint64 ChunkHeaderBytes = 8;
// A longer fmt chunk is refused instead of being read into memory.
constexpr qint64 LongestFormatChunk = 4096;
// On a sequential device, skipped chunks are read and thrown away in 64 KiB pieces.
constexpr qint64 SkipBlockBytes = 64 * 1024;
// Metadata before the samples (tags, cue points, a cover picture) stays far below this; a
// stream that goes on longer without samples is not a recording.
constexpr qint64 HeaderLimit = 16 * 1024 * 1024;
// Placeholders for "until the end", written by recorders that cannot go back to fill in
// the size.
constexpr quint32 OpenSizes[] = {0, 0xFFFFFFFF};

// No bounds check here; callers check the data length before each offset they read.
quint16 read16(const QByteArray &data, qsizetype offset)
{
    return qFromLittleEndian<quint16>(data.constData() + offset);
}

quint32 read32(const QByteArray &data, qsizetype offset)
{
    return qFromLittleEndian<quint32>(data.constData() + offset);
}

// Chunk names are four printable characters; anything else is not a RIFF file, or no
// longer one (zeros, random bytes).
bool isChunkId(const QByteArray &id)
{
    return std::all_of(id.cbegin(), id.cend(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}
} // namespace

WavStreamReader::WavStreamReader(QIODevice *device)
    : mDevice(device)
{
}

// The RIFF size field is ignored. headerBytes counts the bytes consumed, to cap the search and to
// say where damage was found. Chunks are padded to even sizes: a 7-byte "LIST" chunk adds 8 + 8 =
// 16.
bool WavStreamReader::readHeader()
{
    const QByteArray riff = readUpTo(12);
    if (hasError())
        return false;
    if (riff.size() < 12 || !riff.startsWith("RIFF") || riff.mid(8, 4) != "WAVE")
        return fail(HostKit::i18nd(TRANSLATION_DOMAIN, "Not a WAV file (no RIFF/WAVE header)."));

    for (qint64 headerBytes = 12; headerBytes <= HeaderLimit;) {
        const QByteArray chunk = readUpTo(ChunkHeaderBytes);
        if (hasError())
            return false;
        if (chunk.size() < ChunkHeaderBytes) {
            if (mChannelCount == 0)
                return fail(HostKit::i18nd(TRANSLATION_DOMAIN, "The WAV file has no format chunk."));
            return fail(HostKit::i18nd(TRANSLATION_DOMAIN, "The WAV file has no samples (no data chunk)."));
        }
        const QByteArray id = chunk.left(4);
        const quint32 size = read32(chunk, 4);
        if (!isChunkId(id))
            return fail(HostKit::i18ndp(TRANSLATION_DOMAIN, "Not a WAV file (damaged chunk after %1 byte).",
                                        "Not a WAV file (damaged chunk after %1 bytes).", headerBytes));
        // The device is left at the first sample byte, so read() continues from there. A size of 0
        // or 0xFFFFFFFF becomes -1, meaning read until the device ends.
        if (id == "data") {
            if (mChannelCount == 0)
                return fail(HostKit::i18nd(TRANSLATION_DOMAIN, "The WAV file has no format chunk before its samples."));
            const bool open = std::find(std::begin(OpenSizes), std::end(OpenSizes), size) != std::end(OpenSizes);
            mDeclaredBytes = open ? -1 : qint64(size);
            return true;
        }
        const qint64 padded = qint64(size) + (size & 1);
        if (id == "fmt ") {
            if (size > LongestFormatChunk)
                return fail(HostKit::i18ndp(TRANSLATION_DOMAIN, "The WAV file's format chunk is too long (%1 byte).",
                                            "The WAV file's format chunk is too long (%1 bytes).", size));
            // The pad byte is read so the stream stays aligned, then cut off before parsing.
            if (!readFormatChunk(readUpTo(padded).left(size)))
                return false;
        } else if (!skip(padded)) {
            return fail(HostKit::i18nd(TRANSLATION_DOMAIN, "The WAV file has no samples (no data chunk)."));
        }
        headerBytes += ChunkHeaderBytes + padded;
    }
    return fail(HostKit::i18nd(TRANSLATION_DOMAIN, "The WAV file has no samples within its first %1 MiB.", HeaderLimit / (1024 * 1024)));
}

int WavStreamReader::sampleRate() const
{
    return mSampleRate;
}

int WavStreamReader::channelCount() const
{
    return mChannelCount;
}

// Frames are 2 bytes per channel because only 16-bit samples are accepted. Example: stereo,
// maxBytes 1000, one frame already ahead gives wanted = 1000 − 0 − 4 = 996. If 900 bytes are
// declared and 600 have been read, wanted becomes min(996, 300) = 300.
QByteArray WavStreamReader::read(qint64 maxBytes)
{
    const qint64 frameBytes = 2 * qint64(mChannelCount);
    if (frameBytes == 0)
        return {};
    QByteArray block = std::exchange(mAhead, {});
    qint64 wanted = maxBytes - maxBytes % frameBytes - block.size();
    if (mDeclaredBytes >= 0)
        wanted = std::min(wanted, mDeclaredBytes - mBytesRead);
    if (wanted > 0 && !mEnded) {
        const QByteArray more = readUpTo(wanted);
        mBytesRead += more.size();
        if (more.size() < wanted)
            mEnded = true;
        block += more;
    }
    // Reaching the declared size ends the stream even if the device holds more, so chunks after
    // the data are never taken for samples.
    if (mDeclaredBytes >= 0 && mBytesRead >= mDeclaredBytes)
        mEnded = true;
    // A last frame cut short is no sample.
    block.truncate(block.size() - block.size() % frameBytes);
    return block;
}

// A sequential device cannot tell its end without reading, so one frame is read ahead into mAhead;
// that is why this is not const.
bool WavStreamReader::atEnd()
{
    if (mAhead.isEmpty())
        mAhead = read(2 * qint64(mChannelCount));
    return mAhead.isEmpty();
}

bool WavStreamReader::hasError() const
{
    return !mErrorString.isEmpty();
}

QString WavStreamReader::errorString() const
{
    return mErrorString;
}

qint64 WavStreamReader::declaredBytes() const
{
    return mDeclaredBytes;
}

qint64 WavStreamReader::bytesRead() const
{
    return mBytesRead;
}

// True only for a known size that the data stopped short of, as with a truncated recording.
bool WavStreamReader::endedShort() const
{
    return mEnded && mDeclaredBytes >= 0 && mBytesRead < mDeclaredBytes;
}

// Loops because a device may return fewer bytes than asked. The result is short on end of data (0)
// or on error (−1, which also records a message); callers tell the two apart with hasError().
QByteArray WavStreamReader::readUpTo(qint64 size)
{
    QByteArray data(size, Qt::Uninitialized);
    qint64 got = 0;
    while (got < size) {
        const qint64 part = mDevice->read(data.data() + got, size - got);
        if (part < 0)
            fail(HostKit::i18nd(TRANSLATION_DOMAIN, "Read error: %1.", mDevice->errorString()));
        if (part <= 0)
            break;
        got += part;
    }
    data.truncate(got);
    return data;
}

// On a seekable device, a target past the end is refused, so a chunk claiming more than the file
// holds fails. Running out of data returns false on either path.
bool WavStreamReader::skip(qint64 size)
{
    if (!mDevice->isSequential()) {
        const qint64 target = mDevice->pos() + size;
        return target <= mDevice->size() && mDevice->seek(target);
    }
    for (qint64 left = size; left > 0;) {
        const qint64 skipped = readUpTo(std::min(left, SkipBlockBytes)).size();
        if (skipped == 0)
            return false;
        left -= skipped;
    }
    return true;
}

// Offsets: 0 format tag, 2 channels, 4 sample rate, 14 bits per sample. For the extensible tag,
// the real tag is the first two bytes of the sub-format at offset 24. Accepted ranges are 1–32
// channels and 1000–768000 Hz.
bool WavStreamReader::readFormatChunk(const QByteArray &chunk)
{
    if (chunk.size() < 16)
        return fail(HostKit::i18nd(TRANSLATION_DOMAIN, "The WAV file's format chunk is too short."));
    quint16 format = read16(chunk, 0);
    if (format == ExtensibleFormat && chunk.size() >= 26)
        format = read16(chunk, 24);
    const int channels = read16(chunk, 2);
    const int rate = int(read32(chunk, 4));
    const int bits = read16(chunk, 14);
    if (format != PcmFormat || bits != 16)
        return fail(HostKit::i18nd(
            TRANSLATION_DOMAIN, "Unsupported WAV format (format tag %1, %2 bits per sample); only 16-bit PCM can be read.", format, bits));
    if (channels < 1 || channels > 32 || rate < 1000 || rate > 768000)
        return fail(HostKit::i18ndp(TRANSLATION_DOMAIN, "Unsupported WAV layout: %1 channel at %2 Hz.",
                                    "Unsupported WAV layout: %1 channels at %2 Hz.", channels, rate));
    mChannelCount = channels;
    mSampleRate = rate;
    return true;
}

// Later failures keep the first message. Setting mEnded stops read() from touching the device
// again.
bool WavStreamReader::fail(const QString &message)
{
    if (mErrorString.isEmpty())
        mErrorString = message;
    mEnded = true;
    return false;
}
