#include "platform/fileio.h"

#include "platform/guard.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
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
    FileStatusFromStat(st, status);
}
#endif

} // namespace

#ifndef _WIN32
void FileStatusFromStat(const struct stat &st, FileStatus &status)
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

namespace {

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
        const int n =
            _read(m_fd, at + done, unsigned(std::min<std::int64_t>(length - done, 1 << 30)));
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

bool ReadOnlyFile::status(FileStatus &status) const
{
    status = FileStatus();
#ifdef _WIN32
    struct _stat64 st;
    return _fstat64(m_fd, &st) == 0 && fill(st, status);
#else
    struct stat st;
    if (::fstat(m_fd, &st) != 0)
        return false;
    fill(st, status);
    return true;
#endif
}

void ReadOnlyFile::close()
{
    if (m_fd < 0)
        return;
#ifdef _WIN32
    _close(m_fd);
#else
    ::close(m_fd);
#endif
    m_fd = -1;
}

bool ToLocalTime(std::int64_t secondsSinceEpoch, LocalTime &parts)
{
    const time_t t = time_t(secondsSinceEpoch);
    struct tm local = {};
#ifdef _WIN32
    if (localtime_s(&local, &t) != 0)
        return false;
#else
    if (!localtime_r(&t, &local))
        return false;
#endif
    parts = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
             local.tm_hour,        local.tm_min,     local.tm_sec};
    return true;
}

namespace {

#ifndef _WIN32
QByteArray folderOf(const QByteArray &path)
{
    const qsizetype slash = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
}
#endif

QByteArray partName(const QByteArray &target, std::int64_t pid, int attempt)
{
    return target + ".part" + QByteArray::number(pid) + '-' + QByteArray::number(attempt);
}

} // namespace

#ifdef _WIN32
NewFile::~NewFile()
{
    discard();
}

void NewFile::discard()
{
    if (m_fd >= 0)
        _close(m_fd);
    m_fd = -1;
    if (!m_temporary.isEmpty())
        DeleteFileW(widePath(m_temporary).c_str());
    m_temporary.clear();
}

int NewFile::create(const QByteArray &target)
{
    discard();
    m_target = target;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray name = partName(target, GetCurrentProcessId(), attempt);
        m_fd =
            _wopen(widePath(name).c_str(),
                   _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
        if (m_fd >= 0) {
            m_temporary = name;
            return 0;
        }
        if (errno != EEXIST)
            break;
    }
    return errno;
}

bool NewFile::writeAt(const void *data, std::int64_t length, std::int64_t offset)
{
    const auto *from = static_cast<const char *>(data);
    if (_lseeki64(m_fd, offset, SEEK_SET) < 0)
        return false;
    while (length > 0) {
        const int n = _write(m_fd, from, unsigned(std::min<std::int64_t>(length, 1 << 30)));
        if (n <= 0)
            return false;
        from += n;
        length -= n;
    }
    return true;
}

bool NewFile::truncate(std::int64_t length)
{
    return _chsize_s(m_fd, length) == 0;
}

bool NewFile::setPermissions(std::uint32_t)
{
    return true; // Windows keeps no permission bits in a file we create
}

int NewFile::commit()
{
    int error = _close(m_fd) == 0 ? 0 : errno;
    m_fd = -1;
    if (error == 0 && !MoveFileExW(widePath(m_temporary).c_str(), widePath(m_target).c_str(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        error = int(GetLastError());
    if (error == 0)
        m_temporary.clear();
    discard();
    return error;
}
#else
namespace {

bool processRuns(std::int64_t pid)
{
    return pid > 0 && pid <= std::numeric_limits<pid_t>::max() &&
           (kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// Temporary names of the target ("<name>.part<pid>-<n>") left by processes that were stopped.
void removeStaleParts(const QByteArray &target)
{
    const QByteArray folder = folderOf(target);
    const QByteArray prefix = target.mid(target.lastIndexOf('/') + 1) + ".part";
    DIR *dir = opendir(folder.constData());
    if (!dir)
        return;
    while (const dirent *entry = readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (!name.startsWith(prefix))
            continue;
        const QList<QByteArray> parts = name.mid(prefix.size()).split('-');
        bool pidOk = false, attemptOk = false;
        const std::int64_t pid = parts.size() == 2 ? parts[0].toLongLong(&pidOk) : 0;
        if (parts.size() == 2)
            parts[1].toUInt(&attemptOk);
        if (pidOk && attemptOk && pid != getpid() && !processRuns(pid))
            unlinkat(dirfd(dir), entry->d_name, 0);
    }
    closedir(dir);
}

} // namespace

NewFile::~NewFile()
{
    discard();
}

void NewFile::discard()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (!m_temporary.isEmpty())
        unlink(m_temporary.constData());
    m_temporary.clear();
}

int NewFile::create(const QByteArray &target)
{
    discard();
    m_target = target;
    removeStaleParts(target);
#ifdef O_TMPFILE
    m_fd = ::open(folderOf(target).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (m_fd >= 0)
        return 0;
    // File systems without unnamed files refuse in one of these ways.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return errno;
#endif
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray name = partName(target, getpid(), attempt);
        m_fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (m_fd >= 0) {
            m_temporary = name;
            return 0;
        }
        if (errno != EEXIST)
            break;
    }
    return errno;
}

bool NewFile::writeAt(const void *data, std::int64_t length, std::int64_t offset)
{
    const auto *from = static_cast<const char *>(data);
    while (length > 0) {
        const ssize_t n = ::pwrite(m_fd, from, size_t(length), off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        from += n;
        length -= n;
        offset += n;
    }
    return true;
}

bool NewFile::truncate(std::int64_t length)
{
    return ::ftruncate(m_fd, off_t(length)) == 0;
}

bool NewFile::setPermissions(std::uint32_t mode)
{
    return ::fchmod(m_fd, mode_t(mode & 07777)) == 0;
}

int NewFile::commit()
{
    if (m_fd < 0)
        return EBADF;
    if (m_temporary.isEmpty()) {
        // An unnamed file gets a name through its descriptor: straight away where the target
        // does not exist, else a temporary one that is then renamed over the target.
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(m_fd);
        const auto link = [&](const QByteArray &name) {
            if (linkat(AT_FDCWD, self.constData(), AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW) ==
                0)
                return 0;
            if (errno == ENOENT || errno == ENOTDIR) { // no /proc
#ifdef AT_EMPTY_PATH
                if (linkat(m_fd, "", AT_FDCWD, name.constData(), AT_EMPTY_PATH) == 0)
                    return 0;
#endif
            }
            return errno;
        };
        int error = link(m_target);
        if (error == 0) {
            const int closed = ::close(m_fd) == 0 ? 0 : errno;
            m_fd = -1;
            return closed;
        }
        for (int attempt = 0; error == EEXIST && attempt < 100; ++attempt) {
            const QByteArray name = partName(m_target, getpid(), attempt);
            error = link(name);
            if (error == 0)
                m_temporary = name;
        }
        if (error != 0) {
            discard();
            return error;
        }
    }
    int error = ::close(m_fd) == 0 ? 0 : errno;
    m_fd = -1;
    if (error == 0 && rename(m_temporary.constData(), m_target.constData()) != 0)
        error = errno;
    if (error == 0)
        m_temporary.clear();
    discard();
    return error;
}
#endif

#ifdef _WIN32
void CopyFileReplacing(const QString &from, const QString &to, bool mayMoveFrom)
{
    const std::wstring source = from.toStdWString();
    const std::wstring target = to.toStdWString();
    const DWORD earlier = GetFileAttributesW(target.c_str());
    if (earlier != INVALID_FILE_ATTRIBUTES && (earlier & FILE_ATTRIBUTE_READONLY) &&
        !(earlier & FILE_ATTRIBUTE_DIRECTORY))
        throw Failure(QStringLiteral("Cannot write \"%1\": the file is read-only, and was left "
                                     "as it is.")
                          .arg(to));
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails, and the copy follows.
    if (mayMoveFrom && MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
        return;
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
void CopyFileReplacing(const QString &from, const QString &to, bool mayMoveFrom)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    // A read-only file was made so on purpose, and another user's file is not ours to
    // replace; a link is replaced, whatever it points at.
    struct stat earlier = {};
    const bool replacing = lstat(target.constData(), &earlier) == 0 && S_ISREG(earlier.st_mode);
    if (replacing && !(earlier.st_mode & S_IWUSR))
        throw Failure(QStringLiteral("Cannot write \"%1\": the file is read-only, and was left "
                                     "as it is.")
                          .arg(to));
    if (replacing && faccessat(AT_FDCWD, target.constData(), W_OK, AT_EACCESS) != 0) {
        const int error = errno;
        throw Failure(QStringLiteral("Cannot write \"%1\": %2; the file was left as it is.")
                          .arg(to, SystemErrorText(error)));
    }

    // On the same file system a rename gives the new file its name whole, in one step, and a
    // link there is replaced as a copy would replace it.
    if (mayMoveFrom && (!replacing || ::chmod(source.constData(), earlier.st_mode & 07777) == 0) &&
        ::rename(source.constData(), target.constData()) == 0)
        return;

    const int in = ::open(source.constData(), O_RDONLY | O_CLOEXEC);
    struct stat inStat = {};
    if (in < 0 || fstat(in, &inStat) != 0) {
        const int error = errno;
        if (in >= 0)
            close(in);
        fail("read", from, error);
    }
    NewFile out;
    if (const int error = out.create(target)) {
        close(in);
        fail("write", to, error);
    }
    int error = 0;
    bool readError = false;
    try {
        if (!copyInKernel(in, out.descriptor(), inStat.st_size))
            copyThroughBuffer(in, out.descriptor());
    } catch (const CopyError &failure) {
        error = failure.code;
        readError = failure.reading;
    }
    close(in);
    if (error == 0 && replacing && !out.setPermissions(earlier.st_mode & 07777))
        error = errno;
    if (error == 0)
        error = out.commit();
    if (error != 0)
        fail(readError ? "read" : "write", readError ? from : to, error);
}
#endif
