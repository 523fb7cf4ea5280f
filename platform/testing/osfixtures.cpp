#include "platform/testing/osfixtures.h"

#include <QDir>
#include <QFile>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
#ifdef _WIN32
// FILETIME counts 100-nanosecond steps from 1601.
constexpr std::int64_t FileTimeToUnixEpoch = 116444736000000000;

std::int64_t nanosecondsOf(const FILETIME &time)
{
    const std::int64_t ticks =
        std::int64_t((std::uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    return (ticks - FileTimeToUnixEpoch) * 100;
}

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

std::optional<FileStamp> ReadFileStamp(const QString &path)
{
#ifdef _WIN32
    const HANDLE file = openForAttributes(path, FILE_READ_ATTRIBUTES);
    if (file == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    const bool read = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    if (!read)
        return std::nullopt;
    FileStamp stamp;
    stamp.size = std::int64_t((std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    stamp.modifiedNs = nanosecondsOf(info.ftLastWriteTime);
    stamp.inode = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return stamp;
#else
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    FileStamp stamp;
    stamp.size = std::int64_t(info.st_size);
    stamp.modifiedNs = nanosecondsOf(info.st_mtim);
    stamp.inode = std::uint64_t(info.st_ino);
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
    user = system = 0;
#ifdef _WIN32
    FILETIME created, exited, kernel, userTime;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &userTime))
        return;
    // Durations, not times of day: 100-nanosecond steps from zero.
    const auto ms = [](const FILETIME &t) {
        return std::int64_t((std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000;
    };
    user = ms(userTime);
    system = ms(kernel);
#else
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        return;
    user = std::int64_t(usage.ru_utime.tv_sec) * 1000 + usage.ru_utime.tv_usec / 1000;
    system = std::int64_t(usage.ru_stime.tv_sec) * 1000 + usage.ru_stime.tv_usec / 1000;
#endif
}

unsigned ProcessUmask()
{
#ifdef _WIN32
    return 0;
#else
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
    return unsigned(st.st_mode & 07777);
#endif
}
