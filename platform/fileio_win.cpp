#include "platform/fileio.h"

#include "platform/fileio_parts.h"
#include "platform/narrow.h"
#include "platform/process.h"
#include "platform/systemerror.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace {

std::wstring widePath(const QByteArray &path)
{
    return FromNarrow(path).toStdWString();
}

bool fill(const struct _stat64 &st, FileStatus &status)
{
    status.regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    status.directory = (st.st_mode & _S_IFMT) == _S_IFDIR;
    status.ownerWritable = (st.st_mode & _S_IWRITE) != 0;
    // The permissions a Windows file implies, so that an archive written here does not
    // give its files no permissions at all where they are unpacked on a Unix system.
    status.mode = status.directory ? 0755 : status.ownerWritable ? 0644 : 0444;
    status.size = st.st_size;
    status.modifiedNs = std::int64_t(st.st_mtime) * 1000000000;
    return true;
}

// The error number of this layer for a Windows error: ENOENT, which callers look for, where
// the file is not there; else the Windows code itself, for its own words.
int ErrorNumberOf(DWORD code)
{
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
        return ENOENT;
    return WindowsErrorBase + int(code);
}

// Which file it is: the volume's serial number and the file index stand for the device and
// the inode, and the change time is the one no one can set back.
void identify(HANDLE handle, FileStatus &status)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info))
        return;
    status.device = info.dwVolumeSerialNumber;
    status.inode = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    // To the system's 100 ns, as the unzip library records a file it wrote.
    const std::int64_t written = (std::int64_t(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                 info.ftLastWriteTime.dwLowDateTime;
    status.modifiedNs = (written - 116444736000000000LL) * 100;
    FILE_BASIC_INFO basic;
    if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        status.changedNs = (std::int64_t(basic.ChangeTime.QuadPart) - 116444736000000000LL) * 100;
}

void identifyPath(const std::wstring &path, FileStatus &status)
{
    // No access asked: a file another program holds without sharing can still be told.
    const HANDLE handle =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return;
    identify(handle, status);
    CloseHandle(handle);
}

} // namespace

QByteArray FolderOthersMayChange(const QByteArray &, QString *)
{
    return QByteArray();
}

bool StatFile(const QByteArray &path, FileStatus &status)
{
    status = FileStatus();
    const std::wstring name = widePath(path);
    struct _stat64 st;
    if (_wstat64(name.c_str(), &st) != 0) {
        // The system's own reason rather than the C library's nearest errno.
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data))
            errno = ErrorNumberOf(GetLastError());
        return false;
    }
    fill(st, status);
    identifyPath(name, status);
    return true;
}

bool StatLink(const QByteArray &path, FileStatus &status)
{
    if (!StatFile(path, status))
        return false;
    const DWORD attributes = GetFileAttributesW(widePath(path).c_str());
    status.link =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    return true;
}

int OpenFileLimit()
{
    return 8192; // the C runtime's own ceiling on open descriptors
}

ReadOnlyFile::~ReadOnlyFile()
{
    if (m_fd >= 0) {
        _close(m_fd);
    }
}

int ReadOnlyFile::open(const QByteArray &path)
{
    // Others may go on reading, writing or renaming it; a file held without sharing gives
    // the system's sharing violation.
    const HANDLE handle = CreateFileW(widePath(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return ErrorNumberOf(GetLastError());
    m_fd = _open_osfhandle(intptr_t(handle), _O_RDONLY | _O_BINARY);
    if (m_fd < 0) {
        const int error = errno;
        CloseHandle(handle);
        return error;
    }
    return 0;
}

int ReadOnlyFile::openNoFollow(const QByteArray &path)
{
    return open(path);
}

std::int64_t ReadOnlyFile::readAt(void *into, std::int64_t length, std::int64_t offset) const
{
    auto *at = static_cast<unsigned char *>(into);
    std::int64_t done = 0;
    while (done < length) {
        if (_lseeki64(m_fd, offset + done, SEEK_SET) < 0)
            return -1;
        const int n =
            _read(m_fd, at + done, unsigned(std::min<std::int64_t>(length - done, 1 << 30)));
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
    struct _stat64 st;
    return _fstat64(m_fd, &st) == 0 ? std::int64_t(st.st_size) : -1;
}

bool ReadOnlyFile::status(FileStatus &status) const
{
    status = FileStatus();
    struct _stat64 st;
    if (_fstat64(m_fd, &st) != 0)
        return false;
    fill(st, status);
    identify(HANDLE(_get_osfhandle(m_fd)), status);
    return true;
}

void ReadOnlyFile::close()
{
    if (m_fd < 0)
        return;
    _close(m_fd);
    m_fd = -1;
}

bool ToLocalTime(std::int64_t secondsSinceEpoch, LocalTime &parts)
{
    const time_t t = time_t(secondsSinceEpoch);
    struct tm local = {};
    if (localtime_s(&local, &t) != 0)
        return false;
    parts = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
             local.tm_hour,        local.tm_min,     local.tm_sec};
    return true;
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

namespace {
// Temporary names of the target ("<name>.part<pid>-<n>") left by processes that were stopped.
void removeStaleParts(const QByteArray &target)
{
    const QByteArray folder = FolderOfPath(target);
    const qsizetype slash = std::max(target.lastIndexOf('/'), target.lastIndexOf('\\'));
    const QByteArray prefix = target.mid(slash + 1) + ".part";
    const std::wstring folderWide = widePath(folder);
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(
        (folderWide + L"\\" + QString::fromUtf8(prefix).toStdWString() + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        const QByteArray name = QString::fromWCharArray(found.cFileName).toUtf8();
        if (!name.startsWith(prefix))
            continue;
        const QList<QByteArray> parts = name.mid(prefix.size()).split('-');
        bool pidOk = false, attemptOk = false;
        const std::int64_t pid = parts.size() == 2 ? parts[0].toLongLong(&pidOk) : 0;
        if (parts.size() == 2)
            parts[1].toUInt(&attemptOk);
        // Access refused counts as running: only a part of a process surely gone goes.
        if (pidOk && attemptOk && pid > 0 && pid != std::int64_t(GetCurrentProcessId()) &&
            !ProcessIsAlive(pid))
            DeleteFileW((folderWide + L"\\" + found.cFileName).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// Moves a finished file over its target. Windows refuses to replace a file while any handle
// to it is open, even one that shares deletion: a reader of the earlier file (this process's
// own polling of the archive included) holds it only briefly, so the refusal is waited out
// for a while. A read-only file or a folder at the target is refused at once.
bool moveIntoPlace(const std::wstring &from, const std::wstring &to)
{
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        const DWORD error = GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt >= 250)
            break;
        const DWORD attributes = GetFileAttributesW(to.c_str());
        SetLastError(error);
        if (attributes == INVALID_FILE_ATTRIBUTES ||
            (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)))
            break;
        Sleep(20);
    }
    return false;
}
} // namespace

int NewFile::create(const QByteArray &target)
{
    discard();
    m_target = target;
    removeStaleParts(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray name = PartName(target, GetCurrentProcessId(), attempt);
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

SystemError NewFile::commit()
{
    SystemError error = _close(m_fd) == 0 ? SystemError() : SystemError::fromErrno(errno);
    m_fd = -1;
    if (!error && !moveIntoPlace(widePath(m_temporary), widePath(m_target)))
        error = SystemError::fromWindows(GetLastError());
    if (!error)
        m_temporary.clear();
    discard();
    return error;
}

CopyOutcome CopyFileOver(const QString &from, const QString &to, bool mayMoveFrom)
{
    const std::wstring source = from.toStdWString();
    const std::wstring target = to.toStdWString();
    const DWORD earlier = GetFileAttributesW(target.c_str());
    if (earlier != INVALID_FILE_ATTRIBUTES && (earlier & FILE_ATTRIBUTE_READONLY) &&
        !(earlier & FILE_ATTRIBUTE_DIRECTORY))
        return {CopyOutcome::ReadOnly, SystemError()};
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails, and the copy follows.
    if (mayMoveFrom && MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
        return {CopyOutcome::Copied, SystemError()};
    // CopyFileW's error does not say which side failed: a source that cannot be read is
    // named as itself, not as the copy that was not made.
    const HANDLE readable = CreateFileW(source.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (readable == INVALID_HANDLE_VALUE)
        return {CopyOutcome::ReadFailed, SystemError::fromWindows(GetLastError())};
    CloseHandle(readable);
    // Named as NewFile names its parts, so that a copy cut off by a stopped process is found
    // and removed as theirs are.
    removeStaleParts(ToNarrow(to));
    const std::wstring temporary = widePath(PartName(ToNarrow(to), GetCurrentProcessId(), 0));
    if (!CopyFileW(source.c_str(), temporary.c_str(), FALSE))
        return {CopyOutcome::WriteFailed, SystemError::fromWindows(GetLastError())};
    if (!moveIntoPlace(temporary, target)) {
        const SystemError error = SystemError::fromWindows(GetLastError());
        DeleteFileW(temporary.c_str());
        return {CopyOutcome::WriteFailed, error};
    }
    return {CopyOutcome::Copied, SystemError()};
}
