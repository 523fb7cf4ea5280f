#pragma once

// Operating-system calls that tests and benchmarks need and that neither Qt nor
// std::filesystem offers, so that their own sources include no system headers. Only tests
// and benchmarks link this.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

// What the file system says of a file, as an extraction record keeps it.
struct FileStamp
{
    std::int64_t size = -1;
    std::int64_t modifiedNs = 0; // modification time, nanoseconds since the epoch
    std::uint64_t inode = 0;     // the file index on Windows
    std::uint64_t device = 0;    // the volume's serial number on Windows
    std::int64_t changedNs = 0;  // change time (attributes or data)
};

// The stamp of the file at `path` (a link is followed); nothing when it cannot be read.
std::optional<FileStamp> ReadFileStamp(const QString &path);

// Sets the access and modification times of `path` (a link is followed, a folder works
// too) to `nanoseconds` since the epoch; false when that fails.
bool SetFileTimesNs(const QString &path, std::int64_t nanoseconds);

// Creates a named pipe (FIFO) with the permission bits `mode`; false when that fails, and
// always on Windows, which has none in the file system.
bool MakeNamedPipe(const QString &path, unsigned mode);

// Opens the named pipe for writing without waiting and closes it again, which lets a reader
// that is blocked opening it go on. Does nothing on Windows.
void NudgeNamedPipe(const QString &path);

// True when this process runs as the superuser, whom permission bits refuse nothing; false
// on Windows.
bool RunsAsSuperuser();

// The soft limit on files this process may hold open; false when it cannot be read, and
// always on Windows.
bool GetOpenFileLimit(std::uint64_t &soft);
// Sets that soft limit; false when that fails, and always on Windows.
bool SetOpenFileLimit(std::uint64_t soft);

// The user and system CPU time this process has spent so far, in milliseconds; zeros when
// they cannot be read.
void ProcessCpuMs(std::int64_t &user, std::int64_t &system);

// The process's file-creation mask; 0 on Windows.
unsigned ProcessUmask();

// The permission bits of `path`, setuid, setgid and sticky included (07777); nothing when
// they cannot be read, and always on Windows.
std::optional<unsigned> PermissionBits(const QString &path);

// Caps the size of any file this process writes at `bytes` (the soft limit) and ignores the
// signal a write past it would raise, so that such a write fails as an error instead of
// ending the process; false when that fails, and always on Windows, which has no such cap.
bool LimitFileSize(std::uint64_t bytes);
// Puts the file-size limit and that signal's handling back as they were before
// LimitFileSize; false when that fails or nothing was limited.
bool RestoreFileSizeLimit();

// Creates a Unix-domain socket file at `path` by binding a socket there and closing it again:
// the file stays, with no process listening. False when that fails, and always on Windows.
bool MakeSocketFile(const QString &path);

// Ends the process `pid` at once, without giving it a chance to clean up (SIGKILL); false
// when it cannot be signalled.
bool KillAbruptly(std::int64_t pid);

// Stops the process `pid` (SIGSTOP) until it is continued or killed; false when it cannot be
// signalled, and always on Windows.
bool StopProcess(std::int64_t pid);

// True while a process with the id `pid` exists, including one of another user.
bool ProcessExists(std::int64_t pid);

// Gives `path` (not a link's target) to the unprivileged user and group 65534; false unless
// this process runs as the superuser, and always on Windows.
bool GiveToUnprivilegedUser(const QString &path);

// Sets the permission bits of `path` (07777: setuid, setgid and sticky included); false when
// that fails, and always on Windows.
bool SetPermissionBits(const QString &path, unsigned mode);

// The program and leading arguments that run a command as an unprivileged user (uid and gid
// 65534, no supplementary groups); empty unless this process runs as the superuser and
// setpriv is there to switch, and always on Windows.
QStringList UnprivilegedCommandPrefix();
