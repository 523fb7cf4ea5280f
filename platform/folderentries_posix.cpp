#include "platform/folderentries.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
ItemKind kindOf(mode_t mode)
{
    if (S_ISLNK(mode))
        return ItemKind::Link;
    if (S_ISDIR(mode))
        return ItemKind::Folder;
    if (S_ISREG(mode))
        return ItemKind::File;
    return ItemKind::Other;
}

bool kindOfEntry(int folder, const dirent &entry, ItemKind &kind)
{
    switch (entry.d_type) {
    case DT_REG:
        kind = ItemKind::File;
        return true;
    case DT_DIR:
        kind = ItemKind::Folder;
        return true;
    case DT_LNK:
        kind = ItemKind::Link;
        return true;
    case DT_UNKNOWN:
        break;
    default:
        kind = ItemKind::Other;
        return true;
    }
    struct stat st;
    if (::fstatat(folder, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    kind = kindOf(st.st_mode);
    return true;
}

// Below this many items one thread does it: starting helpers would cost more.
constexpr qsizetype ManyItems = 256;
// Removals mostly wait for the device, not for a core, so more helpers than cores pay.
constexpr int RemovalHelpers = 7;

bool unlinkAllAt(int folder, const QList<QByteArray> &names, const std::function<void()> &between)
{
    std::atomic<qsizetype> next{0}, finished{0};
    std::atomic<bool> complete{true};
    const auto work = [&](bool caller) {
        for (qsizetype i; (i = next.fetch_add(1, std::memory_order_relaxed)) < names.size();) {
            if (caller && between)
                between();
            if (::unlinkat(folder, names[i].constData(), 0) != 0 && errno != ENOENT)
                complete = false;
            ++finished;
        }
    };
    std::vector<std::thread> helpers;
    if (names.size() >= ManyItems) {
        try {
            for (int i = 0; i < RemovalHelpers; ++i)
                helpers.emplace_back(work, false);
        } catch (const std::system_error &) {
            // No more threads to be had: the ones there are do it.
        }
    }
    if (between)
        between();
    work(true);
    // The helpers' last removals may still wait for the device: the caller's turns go on.
    while (between && finished < names.size()) {
        between();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (std::thread &helper : helpers)
        helper.join();
    return complete;
}

// Works below an open folder, so that nothing swapped in for a folder on the way down is
// followed.
bool removeTreeAt(int parent, const char *name)
{
    struct stat st;
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT;
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    QList<QByteArray> folders, others;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray child(entry->d_name);
        if (child == "." || child == "..")
            continue;
        ItemKind kind;
        if (!kindOfEntry(::dirfd(dir), *entry, kind))
            continue; // gone meanwhile
        (kind == ItemKind::Folder ? folders : others).append(child);
    }
    bool complete = unlinkAllAt(::dirfd(dir), others, {});
    for (const QByteArray &child : folders)
        complete = removeTreeAt(::dirfd(dir), child.constData()) && complete;
    ::closedir(dir);
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 && complete;
}
} // namespace

bool ListFolderEntries(const QByteArray &folder, QList<FolderEntry> &entries)
{
    entries.clear();
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool complete = true;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry) {
            complete = errno == 0;
            break;
        }
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        // The folder's own listing tells the kind on most file systems: no look at each item.
        ItemKind kind;
        if (!kindOfEntry(::dirfd(dir), *entry, kind))
            continue; // gone meanwhile
        entries.append({name, kind});
    }
    ::closedir(dir);
    return complete;
}

bool ItemKindAt(const QByteArray &path, ItemKind &kind)
{
    struct stat st;
    if (::lstat(path.constData(), &st) != 0)
        return false;
    kind = kindOf(st.st_mode);
    return true;
}

SystemError RemoveItem(const QByteArray &path)
{
    // unlink takes the name itself: a link goes, what it points to stays. A file's own
    // permission bits do not matter here, only the folder's.
    return ::unlink(path.constData()) == 0 ? SystemError() : SystemError::fromErrno(errno);
}

bool RemoveItemsOf(const QByteArray &folder, const QList<QByteArray> &names,
                   const std::function<void()> &between)
{
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return names.isEmpty();
    const bool complete = unlinkAllAt(fd, names, between);
    ::close(fd);
    return complete;
}

bool RemoveTree(const QByteArray &path)
{
    return removeTreeAt(AT_FDCWD, path.constData());
}

QByteArray CanonicalPath(const QByteArray &path)
{
    char *resolved = ::realpath(path.constData(), nullptr);
    if (!resolved)
        return QByteArray();
    const QByteArray result(resolved);
    ::free(resolved);
    return result;
}

bool IdentityOf(const QByteArray &path, FileIdentity &identity)
{
    struct stat st;
    if (::stat(path.constData(), &st) != 0)
        return false;
    identity.device = std::uint64_t(st.st_dev);
    identity.inode = std::uint64_t(st.st_ino);
    return true;
}

bool OwnedByCurrentUser(const QByteArray &path)
{
    struct stat st;
    return ::lstat(path.constData(), &st) == 0 && st.st_uid == ::geteuid();
}

std::int64_t ItemModifiedNs(const QByteArray &path)
{
    struct stat st;
    if (::lstat(path.constData(), &st) != 0)
        return -1;
    return std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}
