#pragma once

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
    std::uint32_t mode = 0;      // permission bits (07777); 0 where the platform has none
};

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
    // Exactly `length` bytes at `offset`, fewer only at the end of the file; -1 (errno set)
    // on failure.
    std::int64_t readAt(void *into, std::int64_t length, std::int64_t offset) const;
    // The size the open file has now; -1 when it cannot be told.
    std::int64_t currentSize() const;

private:
    int m_fd = -1;
};

// Copies `from` over `to` through a temporary file beside `to` that is renamed over it, so
// `to` is either the old file or the whole new one; a replaced file keeps its permissions.
// Throws Failure naming the file and the system's reason.
void CopyFileReplacing(const QString &from, const QString &to);

// The system's text for an error number.
QString SystemErrorText(int error);
