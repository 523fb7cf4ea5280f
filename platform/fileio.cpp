#include "platform/fileio.h"

#include "platform/guard.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
std::wstring widePath(const QByteArray &path)
{
    return QFile::decodeName(path).toStdWString();
}

bool fill(const struct _stat64 &st, FileStatus &status)
{
    status.regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    status.directory = (st.st_mode & _S_IFMT) == _S_IFDIR;
    status.ownerWritable = (st.st_mode & _S_IWRITE) != 0;
    status.size = st.st_size;
    status.modifiedNs = std::int64_t(st.st_mtime) * 1000000000;
    return true;
}
#else
void fill(const struct stat &st, FileStatus &status)
{
    status.regular = S_ISREG(st.st_mode);
    status.directory = S_ISDIR(st.st_mode);
    status.link = S_ISLNK(st.st_mode);
    status.ownerWritable = (st.st_mode & S_IWUSR) != 0;
    status.size = st.st_size;
    status.modifiedNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    status.inode = std::uint64_t(st.st_ino);
    status.mode = std::uint32_t(st.st_mode & 07777);
}
#endif

[[noreturn]] void fail(const char *what, const QString &path, int error)
{
    throw Failure(QStringLiteral("Cannot %1 \"%2\": %3")
                      .arg(QLatin1String(what), path, SystemErrorText(error)));
}

} // namespace

QString SystemErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool StatFile(const QByteArray &path, FileStatus &status)
{
    status = FileStatus();
#ifdef _WIN32
    struct _stat64 st;
    return _wstat64(widePath(path).c_str(), &st) == 0 && fill(st, status);
#else
    struct stat st;
    if (::stat(path.constData(), &st) != 0)
        return false;
    fill(st, status);
    return true;
#endif
}

bool StatLink(const QByteArray &path, FileStatus &status)
{
#ifdef _WIN32
    if (!StatFile(path, status))
        return false;
    const DWORD attributes = GetFileAttributesW(widePath(path).c_str());
    status.link =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    return true;
#else
    status = FileStatus();
    struct stat st;
    if (::lstat(path.constData(), &st) != 0)
        return false;
    fill(st, status);
    return true;
#endif
}

int OpenFileLimit()
{
#ifdef _WIN32
    return 8192; // the C runtime's own ceiling on open descriptors
#else
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return -1;
    return int(std::min<rlim_t>(files.rlim_cur, 1 << 30));
#endif
}

ReadOnlyFile::~ReadOnlyFile()
{
    if (m_fd >= 0) {
#ifdef _WIN32
        _close(m_fd);
#else
        ::close(m_fd);
#endif
    }
}

int ReadOnlyFile::open(const QByteArray &path)
{
#ifdef _WIN32
    m_fd = _wopen(widePath(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
    m_fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
#endif
    return m_fd < 0 ? errno : 0;
}

std::int64_t ReadOnlyFile::readAt(void *into, std::int64_t length, std::int64_t offset) const
{
    auto *at = static_cast<unsigned char *>(into);
    std::int64_t done = 0;
    while (done < length) {
#ifdef _WIN32
        if (_lseeki64(m_fd, offset + done, SEEK_SET) < 0)
            return -1;
        const int n = _read(m_fd, at + done, unsigned(std::min<std::int64_t>(length - done,
                                                                              1 << 30)));
#else
        const ssize_t n = ::pread(m_fd, at + done, size_t(length - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
#endif
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

std::int64_t ReadOnlyFile::currentSize() const
{
#ifdef _WIN32
    struct _stat64 st;
    return _fstat64(m_fd, &st) == 0 ? std::int64_t(st.st_size) : -1;
#else
    struct stat st;
    return ::fstat(m_fd, &st) == 0 ? std::int64_t(st.st_size) : -1;
#endif
}

#ifdef _WIN32
void CopyFileReplacing(const QString &from, const QString &to)
{
    const std::wstring source = from.toStdWString();
    const std::wstring target = to.toStdWString();
    const std::wstring temporary = target + L".part" + std::to_wstring(GetCurrentProcessId());
    if (!CopyFileW(source.c_str(), temporary.c_str(), FALSE))
        fail("write", to, int(GetLastError()));
    if (!MoveFileExW(temporary.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const int error = int(GetLastError());
        DeleteFileW(temporary.c_str());
        fail("write", to, error);
    }
}
#else
namespace {

struct CopyError
{
    int code;
    bool reading;
};

// Copies in the kernel where it can, else through a buffer. False when the kernel cannot
// copy between these files at all.
bool copyInKernel(int in, int out, std::int64_t size)
{
    std::int64_t done = 0;
    while (done < size) {
        const ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t(size - done), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && done == 0 &&
            (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
            return false;
        if (n < 0)
            throw CopyError{errno, false};
        if (n == 0)
            break; // the file became shorter; what is there is copied
        done += n;
    }
    return true;
}

void copyThroughBuffer(int in, int out)
{
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw CopyError{errno, true};
        if (n == 0)
            return;
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = write(out, buffer.data() + written, size_t(n - written));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                throw CopyError{errno, false};
            written += w;
        }
    }
}

} // namespace

// The copy is not forced to disk: like the packing tools it is compared with, it leaves that
// to the system.
void CopyFileReplacing(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    // A link at the destination keeps pointing at the new archive, as it did at the old one.
    const QFileInfo destination(to);
    const QString resolved = destination.isSymLink() ? destination.canonicalFilePath() : QString();
    const QByteArray target = QFile::encodeName(resolved.isEmpty() ? to : resolved);
    const int in = ::open(source.constData(), O_RDONLY | O_CLOEXEC);
    struct stat inStat = {};
    if (in < 0 || fstat(in, &inStat) != 0) {
        const int error = errno;
        if (in >= 0)
            close(in);
        fail("read", from, error);
    }
    QByteArray temporary;
    int out = -1;
    for (int attempt = 0; out < 0 && attempt < 100; ++attempt) {
        temporary =
            target + ".part" + QByteArray::number(getpid()) + '-' + QByteArray::number(attempt);
        out = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (out < 0 && errno != EEXIST)
            break;
    }
    if (out < 0) {
        const int error = errno;
        close(in);
        fail("write", to, error);
    }
    struct stat earlier = {};
    if (stat(target.constData(), &earlier) == 0 && S_ISREG(earlier.st_mode))
        fchmod(out, earlier.st_mode & 07777); // a replaced file keeps its permissions

    int error = 0;
    bool readError = false;
    try {
        if (!copyInKernel(in, out, inStat.st_size))
            copyThroughBuffer(in, out);
    } catch (const CopyError &failure) {
        error = failure.code;
        readError = failure.reading;
    }
    close(in);
    if (close(out) != 0 && error == 0)
        error = errno;
    if (error == 0 && rename(temporary.constData(), target.constData()) != 0)
        error = errno;
    if (error != 0) {
        unlink(temporary.constData());
        fail(readError ? "read" : "write", readError ? from : to, error);
    }
}
#endif
