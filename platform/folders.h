#pragma once

#include "platform/systemerror.h"

#include <QByteArray>
#include <QString>

#include <functional>

struct FileStatus;

// Directory listing and the file test of the list routines, over the platform's own calls.

enum class ListingError { None, PermissionDenied, PathNotFound, Other };

// Calls onSubfolder with the name of every folder entry of `folder` (links to folders
// included), in the file system's order, "." and ".." included. Returns what ended the
// enumeration early, or None.
ListingError ForEachSubfolderName(const QString &folder,
                                  const std::function<void(const QString &name)> &onSubfolder);

// What tells one folder from every other while the scan runs: the device and the inode
// (the volume and the file index on Windows) of what the path leads to, links followed.
struct FolderIdentity
{
    quint64 device = 0;
    quint64 inode = 0;
    bool operator<(const FolderIdentity &other) const
    {
        return device != other.device ? device < other.device : inode < other.inode;
    }
};
// False when the path leads to nothing that can be looked at.
bool IdentifyFolder(const QString &path, FolderIdentity &identity);

// True when the path opens as an existing regular file. On Windows through the wide-character
// call: a name outside the ANSI code page is found like any other.
bool OpensAsRegularFile(const QString &path);

// The names in one folder, read one at a time in the file system's order ("." and ".." left
// out), each looked at without following a link.
class FolderListing
{
public:
    FolderListing() = default;
    ~FolderListing();
    FolderListing(const FolderListing &) = delete;
    FolderListing &operator=(const FolderListing &) = delete;

    // The system's error when it cannot be read. A link at `path` is followed only when told
    // to.
    SystemError open(const QByteArray &path, bool followLink);
    // The next name (valid until the next call), or nullptr at the end or on failure, when
    // error() tells the system's error.
    const char *next();
    SystemError error() const { return m_error; }
    // What the opened folder itself is; 0, or the system's error number. On Windows it says
    // nothing (an empty status) and returns 0.
    int folderStatus(FileStatus &status) const;
    // What the name in this folder is, without following a link; 0, or the system's error
    // number.
    int status(const char *name, FileStatus &status) const;
    // What the last name returned is, as the listing itself tells it; Unknown where it does
    // not (then status() tells).
    enum class Type { Unknown, File, Folder, Link, Other };
    Type type() const { return m_type; }

private:
    void *m_handle = nullptr;
    QByteArray m_path;
    QByteArray m_name;
    Type m_type = Type::Unknown;
    SystemError m_error;
#ifdef _WIN32
    bool m_first = false;
#endif
};
