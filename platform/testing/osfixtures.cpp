/*
 * Test helpers that reach the operating system directly: they read and set file stamps and
 * permission bits, make named pipes and socket files, read or change process limits, CPU time and
 * the umask, and kill, stop or look for processes. On Windows most of them do nothing and report
 * failure, an empty result or std::nullopt. The only shared state is the saved file-size limit:
 * LimitFileSize stores the original limit and SIGXFSZ disposition, and RestoreFileSizeLimit puts
 * them back, so each limit must be restored before the next one is set.
 */
#include "platform/testing/osfixtures.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#endif

namespace {
#ifdef _WIN32
// FILETIME counts 100-nanosecond steps from 1601.
constexpr std::int64_t FileTimeToUnixEpoch = 116444736000000000;

// Joins the two 32-bit halves into one tick count, subtracts the 1601-to-1970 offset and scales
// each tick to 100 ns. A tick count equal to FileTimeToUnixEpoch gives 0, and times before 1970
// come out negative.
std::int64_t nanosecondsOf(const FILETIME &time)
{
    const std::int64_t ticks =
        std::int64_t((std::uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    return (ticks - FileTimeToUnixEpoch) * 100;
}

// The inverse of nanosecondsOf, which drops anything below 100 ns: 1,000,000,250 ns becomes
// 10,000,002 ticks past the offset before the split into low and high words.
FILETIME fileTimeOf(std::int64_t nanoseconds)
{
    const std::uint64_t ticks = std::uint64_t(nanoseconds / 100 + FileTimeToUnixEpoch);
    FILETIME time;
    time.dwLowDateTime = DWORD(ticks & 0xffffffffu);
    time.dwHighDateTime = DWORD(ticks >> 32);
    return time;
}

// Backup semantics let a folder be opened as well as a file.
HANDLE openForAttributes(const QString &path, DWORD access)
{
    const QString native = QDir::toNativeSeparators(path);
    return CreateFileW(reinterpret_cast<LPCWSTR>(native.utf16()), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}
#else
std::int64_t nanosecondsOf(const timespec &time)
{
    return std::int64_t(time.tv_sec) * 1000000000 + time.tv_nsec;
}
#endif
} // namespace

// Returns std::nullopt when the path cannot be opened or read. The POSIX stat follows a symbolic
// link to its target, and the Windows branch takes the file index as inode and the volume serial
// number as device.
std::optional<FileStamp> ReadFileStamp(const QString &path)
{
#ifdef _WIN32
    const HANDLE file = openForAttributes(path, FILE_READ_ATTRIBUTES);
    if (file == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    const bool read = GetFileInformationByHandle(file, &info) != 0;
    // ChangeTime is only available from this second query. If it fails, the stamp is still
    // returned and changedNs keeps FileStamp's default.
    const bool changeKnown =
        GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) != 0;
    CloseHandle(file);
    if (!read)
        return std::nullopt;
    FileStamp stamp;
    stamp.size = std::int64_t((std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    stamp.modifiedNs = nanosecondsOf(info.ftLastWriteTime);
    stamp.inode = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamp.device = info.dwVolumeSerialNumber;
    if (changeKnown)
        stamp.changedNs = (std::int64_t(basic.ChangeTime.QuadPart) - FileTimeToUnixEpoch) * 100;
    return stamp;
#else
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    FileStamp stamp;
    stamp.size = std::int64_t(info.st_size);
    stamp.modifiedNs = nanosecondsOf(info.st_mtim);
    stamp.inode = std::uint64_t(info.st_ino);
    stamp.device = std::uint64_t(info.st_dev);
    stamp.changedNs = nanosecondsOf(info.st_ctim);
    return stamp;
#endif
}

bool SetFileTimesNs(const QString &path, std::int64_t nanoseconds)
{
#ifdef _WIN32
    const HANDLE file = openForAttributes(path, FILE_WRITE_ATTRIBUTES);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const FILETIME time = fileTimeOf(nanoseconds);
    const bool set = SetFileTime(file, nullptr, &time, &time) != 0;
    CloseHandle(file);
    return set;
#else
    // Splits the count into whole seconds and a remainder, so 1,500,000,000 becomes {1,
    // 500000000}. Access and modification times both get it, and flag 0 follows symbolic links. On
    // Windows the creation time is left untouched.
    const timespec when{time_t(nanoseconds / 1000000000), long(nanoseconds % 1000000000)};
    const timespec times[2] = {when, when};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
#endif
}

bool MakeNamedPipe(const QString &path, unsigned mode)
{
#ifdef _WIN32
    Q_UNUSED(path);
    Q_UNUSED(mode);
    return false;
#else
    return ::mkfifo(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
#endif
}

void NudgeNamedPipe(const QString &path)
{
#ifdef _WIN32
    Q_UNUSED(path);
#else
    // A reader blocked in opening the pipe is released by this open. With no reader at all,
    // O_NONBLOCK makes the open fail at once instead of waiting, and nothing else happens.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
#endif
}

bool RunsAsSuperuser()
{
#ifdef _WIN32
    return false;
#else
    return ::geteuid() == 0;
#endif
}

bool GetOpenFileLimit(std::uint64_t &soft)
{
#ifdef _WIN32
    Q_UNUSED(soft);
    return false;
#else
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    // Only the soft limit is reported. SetOpenFileLimit keeps the hard limit, so asking for more
    // than the hard limit fails.
    soft = std::uint64_t(limit.rlim_cur);
    return true;
#endif
}

bool SetOpenFileLimit(std::uint64_t soft)
{
#ifdef _WIN32
    Q_UNUSED(soft);
    return false;
#else
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    limit.rlim_cur = rlim_t(soft);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
#endif
}

void ProcessCpuMs(std::int64_t &user, std::int64_t &system)
{
    // Both values stay 0 when the query fails.
    user = system = 0;
#ifdef _WIN32
    FILETIME created, exited, kernel, userTime;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &userTime))
        return;
    // Durations, not times of day: 100-nanosecond steps from zero.
    const auto ms = [](const FILETIME &t) {
        // These are durations in 100-ns ticks, and dividing by 10,000 gives milliseconds:
        // 25,000,000 ticks become 2,500 ms.
        return std::int64_t((std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000;
    };
    user = ms(userTime);
    system = ms(kernel);
#else
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        return;
    // Microseconds are truncated to whole milliseconds.
    user = std::int64_t(usage.ru_utime.tv_sec) * 1000 + usage.ru_utime.tv_usec / 1000;
    system = std::int64_t(usage.ru_stime.tv_sec) * 1000 + usage.ru_stime.tv_usec / 1000;
#endif
}

unsigned ProcessUmask()
{
#ifdef _WIN32
    return 0;
#else
    // The umask can only be read by setting it, so 022 is set briefly and the old mask is put back
    // at once. Between the two calls, files created by other threads get 022.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return unsigned(mask);
#endif
}

std::optional<unsigned> PermissionBits(const QString &path)
{
#ifdef _WIN32
    (void)path;
    return std::nullopt;
#else
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    // Keeps the permission bits with setuid, setgid and sticky, and drops the file type: mode
    // 0100644 gives 0644.
    return unsigned(st.st_mode & 07777);
#endif
}

namespace {
#ifndef _WIN32
// What LimitFileSize replaced, for RestoreFileSizeLimit.
struct SavedFileSizeLimit
{
    // True from a successful LimitFileSize until RestoreFileSizeLimit. While it is set, a second
    // LimitFileSize fails, so the saved originals are never overwritten.
    bool held = false;
    rlimit limit{};
    struct sigaction onExcess = {};
};
SavedFileSizeLimit savedFileSizeLimit;
#endif
} // namespace

bool LimitFileSize(std::uint64_t bytes)
{
#ifdef _WIN32
    Q_UNUSED(bytes);
    return false;
#else
    SavedFileSizeLimit &saved = savedFileSizeLimit;
    if (saved.held || ::getrlimit(RLIMIT_FSIZE, &saved.limit) != 0)
        return false;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // With SIGXFSZ ignored, a write past the cap fails with EFBIG instead of ending the process.
    if (::sigaction(SIGXFSZ, &ignore, &saved.onExcess) != 0)
        return false;
    // The hard limit stays, so that a process that is not the superuser can lift the cap again.
    rlimit capped = saved.limit;
    capped.rlim_cur = rlim_t(bytes);
    // When the cap cannot be set, the old disposition goes back and held stays false.
    if (::setrlimit(RLIMIT_FSIZE, &capped) != 0) {
        ::sigaction(SIGXFSZ, &saved.onExcess, nullptr);
        return false;
    }
    saved.held = true;
    return true;
#endif
}

bool RestoreFileSizeLimit()
{
#ifdef _WIN32
    return false;
#else
    SavedFileSizeLimit &saved = savedFileSizeLimit;
    // Fails when nothing is held. If setrlimit fails, held stays true so that the restore can be
    // tried again.
    if (!saved.held || ::setrlimit(RLIMIT_FSIZE, &saved.limit) != 0)
        return false;
    saved.held = false;
    // Only once the cap is gone, so that no write meets it with the signal's default back.
    return ::sigaction(SIGXFSZ, &saved.onExcess, nullptr) == 0;
#endif
}

bool MakeSocketFile(const QString &path)
{
#ifdef _WIN32
    Q_UNUSED(path);
    return false;
#else
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The name must fit with its terminating zero.
    if (size_t(name.size()) >= sizeof address.sun_path)
        return false;
    // The address was zero-filled, so the terminating zero is already in place.
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Binding is what creates the socket file. Closing the socket afterwards leaves the file on
    // disk.
    const bool bound =
        ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
#endif
}

bool KillAbruptly(std::int64_t pid)
{
#ifdef _WIN32
    const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid));
    if (!process)
        return false;
    // An NTSTATUS error as the exit code, as a process cut off by the system gets: QProcess
    // then tells a crash, as it does of a process killed by SIGKILL.
    const bool ended = TerminateProcess(process, 0xC000013A /* STATUS_CONTROL_C_EXIT */) != 0;
    CloseHandle(process);
    return ended;
#else
    return ::kill(pid_t(pid), SIGKILL) == 0;
#endif
}

// Unlike ProcessIsAlive, the POSIX branch does not read /proc, so a zombie that has not been
// reaped counts as existing.
bool ProcessExists(std::int64_t pid)
{
#ifdef _WIN32
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process)
        return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) != 0 && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
#else
    // Signal 0 only asks; a process of another user refuses it, yet is there.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
#endif
}

QStringList UnprivilegedCommandPrefix()
{
#ifdef _WIN32
    return {};
#else
    if (::geteuid() != 0)
        return {};
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty())
        return {};
    // The command then runs as user and group 65534 with no supplementary groups. The prefix is
    // empty when not running as the superuser or when setpriv is not found, so the command runs
    // unchanged.
    return {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
#endif
}

bool GiveToUnprivilegedUser(const QString &path)
{
#ifdef _WIN32
    Q_UNUSED(path);
    return false;
#else
    // lchown changes a symbolic link itself, not its target, and is only attempted when running as
    // the superuser.
    return ::geteuid() == 0 && ::lchown(QFile::encodeName(path).constData(), 65534, 65534) == 0;
#endif
}

bool SetPermissionBits(const QString &path, unsigned mode)
{
#ifdef _WIN32
    Q_UNUSED(path);
    Q_UNUSED(mode);
    return false;
#else
    // Only the permission, setuid, setgid and sticky bits are passed on.
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode & 07777)) == 0;
#endif
}

bool StopProcess(std::int64_t pid)
{
#ifdef _WIN32
    Q_UNUSED(pid);
    return false;
#else
    // SIGSTOP cannot be caught or ignored. The process stays stopped until it receives SIGCONT or
    // is killed.
    return pid > 0 && ::kill(pid_t(pid), SIGSTOP) == 0;
#endif
}
