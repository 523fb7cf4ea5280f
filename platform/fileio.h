#pragma once

#include "platform/systemerror.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

// The operating-system calls of the writer and the list routines, each behind one small
// function; paths are narrow (ToNarrow) unless a QString is taken.

// What the file system says of a path.
struct FileStatus
{
    bool regular = false;
    bool directory = false;
    bool link = false; // only from StatLink: the path itself is a symbolic link
    bool ownerWritable = false;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0; // nanoseconds since the epoch
    std::uint64_t inode = 0;     // 0 where the platform has none
    std::uint64_t device = 0;    // the file system it lies on; 0 where the platform has none
    // When its data or attributes last changed; no one can set it back. 0 where none.
    std::int64_t changedNs = 0;
    std::uint32_t mode = 0; // permission bits (07777); 0 where the platform has none
};

#ifndef _WIN32
struct stat;
// What the system's own record says, for the platform code that has one in hand.
void FileStatusFromStat(const struct stat &st, FileStatus &status);
#endif

// Follows links. False (errno set) when the path cannot be looked at.
bool StatFile(const QByteArray &path, FileStatus &status);
// Does not follow a link at the path.
bool StatLink(const QByteArray &path, FileStatus &status);

// How many files the process may have open; -1 when there is no limit or it cannot be told.
int OpenFileLimit();

// A file opened to be read at offsets, closed by the destructor.
class ReadOnlyFile
{
public:
    ReadOnlyFile() = default;
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile &) = delete;
    ReadOnlyFile &operator=(const ReadOnlyFile &) = delete;

    // 0, or the system's error number.
    int open(const QByteArray &path);
    // As open(), but a link at the path itself is not followed (ELOOP); neither is a pipe
    // or a device waited for.
    int openNoFollow(const QByteArray &path);
    // Exactly `length` bytes at `offset`, fewer only at the end of the file; -1 (errno set)
    // on failure.
    std::int64_t readAt(void *into, std::int64_t length, std::int64_t offset) const;
    // The size the open file has now; -1 when it cannot be told.
    std::int64_t currentSize() const;
    // What the open file is now; false (errno set) when it cannot be told.
    bool status(FileStatus &status) const;
    bool isOpen() const { return m_fd >= 0; }
    void close();

private:
    int m_fd = -1;
};

// A new file that gets its name only when it is complete, so that a process stopped at any
// point leaves no partial file under that name, and on Linux no file at all: it is written
// unnamed (O_TMPFILE) where the file system allows, else under "<name>.part<pid>-<n>" beside
// the target. Such temporary names of processes that no longer run are removed when the next
// file of that name is created. Discarded unless committed.
class NewFile
{
public:
    NewFile() = default;
    ~NewFile();
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;

    // 0, or the system's error number.
    int create(const QByteArray &target);
    // False (errno set) unless all `length` bytes were written at `offset`.
    bool writeAt(const void *data, std::int64_t length, std::int64_t offset);
    bool truncate(std::int64_t length);
    bool setPermissions(std::uint32_t mode);
    int descriptor() const { return m_fd; }
    // Gives the file the target's name, replacing what is there; a link there is replaced,
    // not followed. The system's error when that fails; the file is discarded then.
    SystemError commit();

private:
    void discard();

    QByteArray m_target;
    QByteArray m_temporary; // empty while the file has no name
    int m_fd = -1;
};

// A local time split into its parts.
struct LocalTime
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
bool ToLocalTime(std::int64_t secondsSinceEpoch, LocalTime &parts);

// Copies `from` over `to` through a NewFile, so `to` is either the old file or the whole new
// one; a replaced file keeps its permissions. A link at `to` is replaced, its target left as
// it is. A file at `to` that is read-only, or that this user may not write, is left as it is
// and refused. With `mayMoveFrom`, `from` is moved where it lies on the same file system as
// `to`, which spares a second copy of it.
struct CopyOutcome
{
    enum Result { Copied, ReadOnly, NotWritable, ReadFailed, WriteFailed };
    Result result = Copied;
    SystemError error; // for NotWritable, ReadFailed and WriteFailed
};
CopyOutcome CopyFileOver(const QString &from, const QString &to, bool mayMoveFrom = false);

// Whether someone else could change what lies in `folder` (an existing folder): it, or a
// folder above it up to the nearest sticky folder (which is not looked at, so a private
// folder in a shared temporary folder passes), is owned by another user than this one or
// the superuser, or may be written by others. The folder that fails, with
// `reason` saying why; empty when none does, and always on Windows.
QByteArray FolderOthersMayChange(const QByteArray &folder, QString *reason);

// The system's text for an error number of this layer: an errno value, or on Windows
// WindowsErrorBase + a Windows error code.
QString SystemErrorText(int error);
