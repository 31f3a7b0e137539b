/*
 * Writes output either to standard output, named by the path "-", or to a named path, and checks
 * ahead of time whether that is likely to work. Call prepareProcess() at start-up, then open(),
 * write through device(), and commit(); write() runs all three for a single buffer. Regular and
 * missing files go through QSaveFile, so the target changes only on commit. FIFOs, character
 * devices and standard output are written in place. Folders and other kinds are refused. Every
 * failure goes through fail(), which drops the device and keeps one message for errorString(). The
 * closed-stdout flag is shared by all targets in the process.
 */
#include "outputtarget.h"

#include <translation.h>

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace
{
// Only the exact string "-" means standard output; any other string, including one that merely
// contains a dash, is treated as a path.
const QString StandardOutputPath = u"-"_s;

// Set only by prepareProcess() when descriptor 1 was not open. After that, stdout points at
// /dev/null, so this flag is the only trace left, and problem(), open() and flushStandardOutput()
// all report it.
bool standardOutputWasClosed = false;

enum class Kind {
    Missing,
    RegularFile,
    Stream,
    Folder,
    Other,
};

// stat() follows symbolic links, so a link is classed by what it points at. Any stat() failure
// gives Missing, not only a missing entry; problem() then explains it through the parent folder.
Kind kindOf(const QString &path)
{
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return Kind::Missing;
    if (S_ISREG(status.st_mode))
        return Kind::RegularFile;
    if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode))
        return Kind::Stream;
    if (S_ISDIR(status.st_mode))
        return Kind::Folder;
    return Kind::Other;
}

// Runs a second stat() to tell sockets and block devices apart. If that stat() fails or finds some
// other type, the general message is used.
QString otherKindProblem(const QString &path)
{
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) == 0) {
        if (S_ISSOCK(status.st_mode))
            return HostKit::i18nd(TRANSLATION_DOMAIN, "Cannot write %1: it is a socket.", path);
        if (S_ISBLK(status.st_mode))
            return HostKit::i18nd(TRANSLATION_DOMAIN, "Cannot write %1: it is a block device.", path);
    }
    return HostKit::i18nd(TRANSLATION_DOMAIN, "Cannot write %1: it is neither a file, a FIFO nor a character device.", path);
}

QString closedStandardOutputProblem()
{
    return HostKit::i18nd(TRANSLATION_DOMAIN, "Cannot write to standard output: it is closed.");
}
} // namespace

OutputTarget::OutputTarget(const QString &path)
    : mPath(path)
{
}

OutputTarget::~OutputTarget() = default;

void OutputTarget::prepareProcess()
{
    // With SIGPIPE ignored, writing to a pipe whose reader has gone becomes an EPIPE error that
    // flush or commit can report, instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (::fcntl(STDOUT_FILENO, F_GETFD) != -1 || errno != EBADF)
        return;
    standardOutputWasClosed = true;
    // Filling descriptor 1 keeps a later open() from being given number 1 and receiving writes
    // meant for stdout. If open() itself returns 1, the slot is already filled and nothing is
    // duplicated.
    const int placeholder = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (placeholder >= 0 && placeholder != STDOUT_FILENO) {
        ::dup2(placeholder, STDOUT_FILENO);
        ::close(placeholder);
    }
}

bool OutputTarget::flushStandardOutput(QString *errorString)
{
    const bool flushed = std::fflush(stdout) == 0 && !std::ferror(stdout);
    // errno is saved at once, before building the message can change it. A closed stdout counts as
    // a failure even when the flush into /dev/null succeeded.
    const int error = errno;
    if (flushed && !standardOutputWasClosed)
        return true;
    if (errorString)
        *errorString = standardOutputWasClosed
            ? closedStandardOutputProblem()
            : HostKit::i18nd(TRANSLATION_DOMAIN, "Cannot write to standard output: %1", QString::fromLocal8Bit(std::strerror(error)));
    return false;
}

bool OutputTarget::isStandardOutput() const
{
    return mPath == StandardOutputPath;
}

QString OutputTarget::name() const
{
    return isStandardOutput() ? HostKit::i18ndc(TRANSLATION_DOMAIN, "@item the place output goes to", "standard output") : mPath;
}

// Returns an empty string when the path looks writable, and creates nothing. Streams are judged by
// access(W_OK) alone. Regular or missing files need an existing, writable parent folder, and an
// existing file must itself be writable. For example, "out/a.wav" with no "out" folder gives the
// "does not exist" message.
QString OutputTarget::problem() const
{
    if (mPath.isEmpty())
        return HostKit::i18nd(TRANSLATION_DOMAIN, "No file name given.");
    if (isStandardOutput())
        return standardOutputWasClosed ? closedStandardOutputProblem() : QString();
    const QFileInfo file(mPath);
    switch (kindOf(mPath)) {
    case Kind::Folder:
        return HostKit::i18nd(TRANSLATION_DOMAIN, "Cannot write %1: it is a folder.", mPath);
    case Kind::Other:
        return otherKindProblem(mPath);
    case Kind::Stream:
        return ::access(QFile::encodeName(mPath).constData(), W_OK) == 0
            ? QString()
            : HostKit::i18nd(TRANSLATION_DOMAIN, "Cannot write %1: it is not writable.", mPath);
    case Kind::RegularFile:
    case Kind::Missing:
        break;
    }
    const QFileInfo folder(file.absolutePath());
    if (!folder.isDir())
        return HostKit::i18nd(TRANSLATION_DOMAIN, "Cannot write %1: the folder %2 does not exist.", mPath, folder.filePath());
    if (!folder.isWritable())
        return HostKit::i18nd(TRANSLATION_DOMAIN, "Cannot write %1: the folder %2 is not writable.", mPath, folder.filePath());
    if (file.exists() && !file.isWritable())
        return HostKit::i18nd(TRANSLATION_DOMAIN, "Cannot write %1: the file is not writable.", mPath);
    return {};
}

bool OutputTarget::open()
{
    mErrorString.clear();
    if (isStandardOutput()) {
        if (standardOutputWasClosed) {
            mErrorString = closedStandardOutputProblem();
            return false;
        }
        auto file = std::make_unique<QFile>();
        // DontCloseHandle means closing this QFile leaves descriptor 1 open. Unbuffered sends each
        // write straight to the descriptor.
        if (!file->open(STDOUT_FILENO, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle))
            return fail(file->errorString());
        mDevice = std::move(file);
        return true;
    }
    switch (kindOf(mPath)) {
    case Kind::Stream: {
        // Replacing a FIFO or a device by a file would take it from everyone else who uses it.
        auto file = std::make_unique<QFile>(mPath);
        if (!file->open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return fail(file->errorString());
        mDevice = std::move(file);
        return true;
    }
    case Kind::Folder:
    case Kind::Other:
        // Folders and other kinds get problem()'s wording rather than a Qt open error.
        mErrorString = problem();
        return false;
    case Kind::RegularFile:
    case Kind::Missing:
        break;
    }
    // QSaveFile writes a temporary file and puts it in place only on commit(), so a failed save
    // leaves an existing file untouched.
    auto file = std::make_unique<QSaveFile>(mPath);
    if (!file->open(QIODevice::WriteOnly))
        return fail(file->errorString());
    mDevice = std::move(file);
    return true;
}

QIODevice *OutputTarget::device() const
{
    return mDevice.get();
}

bool OutputTarget::commit()
{
    if (!mDevice)
        return false;
    // Moving the device out first means every return path leaves no open device. A second commit()
    // then returns false and leaves the earlier message in place.
    const std::unique_ptr<QFileDevice> device = std::move(mDevice);
    // A failed write leaves its reason on the device; a save file that saw one refuses to commit.
    const QString writeError = device->error() == QFileDevice::NoError ? QString() : device->errorString();
    if (auto *saveFile = qobject_cast<QSaveFile *>(device.get())) {
        if (!saveFile->commit())
            return fail(writeError.isEmpty() ? saveFile->errorString() : writeError);
        return true;
    }
    if (!writeError.isEmpty())
        return fail(writeError);
    if (!device->flush())
        return fail(device->errorString());
    // For stdout this closes only the QFile; the descriptor stays open.
    device->close();
    return true;
}

QString OutputTarget::errorString() const
{
    return mErrorString;
}

// Each call opens afresh, so for a file target the file ends up holding the last call's data.
bool OutputTarget::write(const QByteArray &data)
{
    if (!open())
        return false;
    mDevice->write(data);
    return commit();
}

// Resetting a QSaveFile that was not committed discards its temporary file. Returning false lets
// callers write "return fail(...)".
bool OutputTarget::fail(const QString &reason)
{
    mDevice.reset();
    // i18n: %1 is the reason, as the system or Qt words it.
    mErrorString = isStandardOutput() ? HostKit::i18nd(TRANSLATION_DOMAIN, "Cannot write to standard output: %1", reason)
                                      : HostKit::i18nd(TRANSLATION_DOMAIN, "Cannot write %1: %2", mPath, reason);
    return false;
}
