/*
 * Windows side of folder listing and removal, working on wide paths converted from the narrow ones
 * callers pass. The kind of an item comes from its attributes, and a reparse point is taken as a
 * link before its folder bit is looked at. Listings, RemoveItemsOf and RemoveTree therefore remove
 * a link itself rather than descend into what it points to. RemoveTree lists a folder with
 * ListFolderEntries and recurses through each entry before removing the folder itself. Removals
 * run one by one on the calling thread. Identity and canonical path open the item with no access
 * asked, which reaches folders too.
 */
#include "platform/folderentries.h"

#include "platform/narrow.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include <windows.h>

namespace {
std::wstring wide(const QByteArray &path)
{
    return FromNarrow(path).toStdWString();
}

// A reparse point is tested first: a link to a folder carries the folder bit too, and as a Link it
// is removed, not entered.
ItemKind kindOf(DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return ItemKind::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return ItemKind::Folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE)
        return ItemKind::Other;
    return ItemKind::File;
}
} // namespace

bool ListFolderEntries(const QByteArray &folder, QList<FolderEntry> &entries)
{
    entries.clear();
    WIN32_FIND_DATAW data;
    const std::wstring pattern = wide(folder) + L"\\*";
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return false;
    do {
        const QString name = QString::fromWCharArray(data.cFileName);
        if (name != QLatin1String(".") && name != QLatin1String(".."))
            entries.append({ToNarrow(name), kindOf(data.dwFileAttributes)});
    } while (FindNextFileW(find, &data));
    // FindNextFileW also fails at the normal end; only ERROR_NO_MORE_FILES there means the whole
    // folder was read, any other code leaves a partial list and false.
    const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(find);
    return complete;
}

bool ItemKindAt(const QByteArray &path, ItemKind &kind)
{
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    kind = kindOf(attributes);
    return true;
}

SystemError RemoveItem(const QByteArray &path)
{
    const std::wstring name = wide(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return SystemError::fromWindows(GetLastError());
    // A link to a folder is removed as a folder; the folder it points to is not touched.
    const bool folderLink = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // DeleteFileW refuses a read-only file, so the attribute is cleared first.
    if (attributes & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(name.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    const BOOL removed = folderLink ? RemoveDirectoryW(name.c_str()) : DeleteFileW(name.c_str());
    return removed ? SystemError() : SystemError::fromWindows(GetLastError());
}

bool RemoveItemsOf(const QByteArray &folder, const QList<QByteArray> &names,
                   const std::function<void()> &between)
{
    bool complete = true;
    for (const QByteArray &name : names) {
        const QByteArray path = folder + '\\' + name;
        const DWORD attributes = GetFileAttributesW(wide(path).c_str());
        // A name already gone is done; a folder is no item this removes, a link to one is.
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD code = GetLastError();
            if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
                complete = false;
        } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                   !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            complete = false;
        } else {
            complete = !RemoveItem(path) && complete;
        }
        // Runs after every name, removed or not.
        if (between)
            between();
    }
    return complete;
}

bool RemoveTree(const QByteArray &path)
{
    ItemKind kind;
    if (!ItemKindAt(path, kind))
        return true;
    if (kind != ItemKind::Folder)
        return !RemoveItem(path);
    QList<FolderEntry> entries;
    // A listing that fails still has what it did get removed, but the result is false.
    bool complete = ListFolderEntries(path, entries);
    for (const FolderEntry &entry : entries)
        complete = RemoveTree(path + '\\' + entry.name) && complete;
    // Removed last, once its items are gone, since RemoveDirectoryW refuses a folder that still
    // holds anything.
    return RemoveDirectoryW(wide(path).c_str()) && complete;
}

QByteArray CanonicalPath(const QByteArray &path)
{
    // Backup semantics lets a folder be opened; no access is asked, so a file another program
    // holds is still reached.
    HANDLE file =
        CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return QByteArray();
    wchar_t buffer[32768];
    const DWORD n = GetFinalPathNameByHandleW(file, buffer, 32768, FILE_NAME_NORMALIZED);
    CloseHandle(file);
    // A return of 32768 or more is the buffer size needed rather than a path, and gives empty like
    // a failure.
    if (n == 0 || n >= 32768)
        return QByteArray();
    QString result = QString::fromWCharArray(buffer, int(n));
    // The extended-length prefix is dropped: "\\?\UNC\server\share" becomes "\\server\share" and
    // "\\?\C:\x" becomes "C:\x".
    if (result.startsWith(QLatin1String("\\\\?\\UNC\\")))
        result = QLatin1String("\\\\") + result.mid(8);
    else if (result.startsWith(QLatin1String("\\\\?\\")))
        result = result.mid(4);
    return ToNarrow(result);
}

bool IdentityOf(const QByteArray &path, FileIdentity &identity)
{
    HANDLE file =
        CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    const BOOL ok = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (!ok)
        return false;
    // Built from the volume serial and file index as identify() in fileio_win does, so two paths
    // to one file compare equal.
    identity.device = info.dwVolumeSerialNumber;
    identity.inode = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

// The temporary folder is the user's own there.
bool OwnedByCurrentUser(const QByteArray &)
{
    return true;
}

std::int64_t ItemModifiedNs(const QByteArray &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data))
        return -1;
    const std::int64_t ticks = (std::int64_t(data.ftLastWriteTime.dwHighDateTime) << 32) |
                               data.ftLastWriteTime.dwLowDateTime;
    return (ticks - 116444736000000000LL) * 100; // from 1601 in 100 ns steps
}
