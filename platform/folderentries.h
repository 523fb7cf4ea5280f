#pragma once

#include "platform/systemerror.h"

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <functional>

// The items of a folder by the bytes of their names, and their removal, never through a
// link: a clean-up that followed one could delete files far from the folder it cleans.
// Paths are narrow (ToNarrow).

enum class ItemKind { File, Folder, Link, Other }; // Other: pipe, socket, device

struct FolderEntry
{
    QByteArray name;
    ItemKind kind = ItemKind::Other;
};

// The items directly inside `folder`, "." and ".." left out. False when it cannot be read.
bool ListFolderEntries(const QByteArray &folder, QList<FolderEntry> &entries);

// What is at `path` itself (a link is a Link); false when nothing is there.
bool ItemKindAt(const QByteArray &path, ItemKind &kind);

// Removes the item at `path` itself, a read-only file too. The system's error when it stays.
SystemError RemoveItem(const QByteArray &path);

// Removes the named items of `folder` (none of them a folder; a link goes, what it points
// to stays). Several go at a time: where the file system hands freed blocks back to the
// device at once, each removal waits for the device. `between` runs now and then on the
// calling thread. False when one of them stayed.
bool RemoveItemsOf(const QByteArray &folder, const QList<QByteArray> &names,
                   const std::function<void()> &between = {});

// Removes a folder and everything in it; links are removed, never followed. False when
// something stayed.
bool RemoveTree(const QByteArray &path);

// The path with every link, "." and ".." resolved; empty when it does not exist.
QByteArray CanonicalPath(const QByteArray &path);

// Which file a path leads to (links followed); two paths to one file give equal values.
struct FileIdentity
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity &other) const
    {
        return device == other.device && inode == other.inode;
    }
};
bool IdentityOf(const QByteArray &path, FileIdentity &identity);

// True when the item itself belongs to the user this process runs as.
bool OwnedByCurrentUser(const QByteArray &path);

// Modification time in nanoseconds since the epoch, of the item itself; -1 when none.
std::int64_t ItemModifiedNs(const QByteArray &path);
