/*
 * Implements the folder helpers with Win32 wide-character calls. Listings use FindFirstFileW and
 * FindNextFileW, IdentifyFolder uses CreateFileW with backup semantics and
 * GetFileInformationByHandle, and OpensAsRegularFile pairs CreateFileW with GetFileAttributesW.
 * FolderListing keeps a heap WinFind in m_handle whose data already holds the first entry after
 * open. m_first makes the first next return that entry before FindNextFileW advances. Names cross
 * as UTF-8 through ToNarrow and FromNarrow. status rebuilds a full path from m_path.
 */
#include "platform/folders.h"

#include "platform/fileio.h"
#include "platform/narrow.h"

#include <QDir>

#include <windows.h>

ListingError ForEachSubfolderName(const QString &folder,
                                  const std::function<void(const QString &name)> &onSubfolder)
{
    WIN32_FIND_DATAW data;
    QString search = QDir::toNativeSeparators(folder);
    // The backslash is appended only when missing, so "D:\" gives "D:\*" and "D:\x" gives
    // "D:\x\*".
    if (!search.endsWith(QLatin1Char('\\')))
        search += QLatin1Char('\\');
    search += QLatin1Char('*');
    HANDLE find = FindFirstFileW(reinterpret_cast<LPCWSTR>(search.utf16()), &data);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED)
            return ListingError::PermissionDenied;
        if (error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND)
            return ListingError::PathNotFound;
        return ListingError::Other;
    }
    ListingError result = ListingError::None;
    // The first entry comes from FindFirstFileW, so it is handled before any FindNextFileW call.
    do {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            onSubfolder(QString::fromWCharArray(data.cFileName));
    } while (FindNextFileW(find, &data));
    // Only ERROR_NO_MORE_FILES is a normal end; any other code marks the run Other after the
    // callbacks already made.
    if (GetLastError() != ERROR_NO_MORE_FILES)
        result = ListingError::Other;
    FindClose(find);
    return result;
}

bool IdentifyFolder(const QString &path, FolderIdentity &identity)
{
    // Backup semantics lets CreateFile open a folder; a junction or link is followed.
    HANDLE handle = CreateFileW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(path).utf16()),
                                0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = GetFileInformationByHandle(handle, &info);
    CloseHandle(handle);
    if (!known)
        return false;
    identity.device = info.dwVolumeSerialNumber;
    // Two 32-bit halves form the index: high 0x1 and low 0x2 give 0x100000002. Two folders match
    // only when the volume also agrees.
    identity.inode = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

bool OpensAsRegularFile(const QString &path)
{
    // The path is passed as a wide string with native separators, so a name outside the ANSI code
    // page opens like any other.
    const std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    HANDLE file =
        CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    // Attributes are read by name after the open succeeds; a failed read or a folder gives false.
    const DWORD attributes = GetFileAttributesW(name.c_str());
    CloseHandle(file);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A listing in progress: the search handle and the entry it found last.
namespace {
struct WinFind
{
    HANDLE handle;
    WIN32_FIND_DATAW data;
};
} // namespace

FolderListing::~FolderListing()
{
    if (!m_handle)
        return;
    auto *find = static_cast<WinFind *>(m_handle);
    FindClose(find->handle);
    delete find;
}

SystemError FolderListing::open(const QByteArray &path, bool)
{
    m_path = path;
    QString search = QDir::toNativeSeparators(FromNarrow(path));
    if (!search.endsWith(QLatin1Char('\\')))
        search += QLatin1Char('\\');
    search += QLatin1Char('*');
    auto *find = new WinFind;
    find->handle = FindFirstFileW(reinterpret_cast<LPCWSTR>(search.utf16()), &find->data);
    if (find->handle == INVALID_HANDLE_VALUE) {
        // The error is taken before the delete, and the WinFind is freed because m_handle never
        // took it.
        const SystemError error = SystemError::fromWindows(GetLastError());
        delete find;
        return error;
    }
    m_handle = find;
    m_first = true;
    return SystemError();
}

const char *FolderListing::next()
{
    auto *find = static_cast<WinFind *>(m_handle);
    for (;;) {
        // Right after open, m_first skips the advance once so the entry FindFirstFileW found is
        // returned.
        if (!m_first && !FindNextFileW(find->handle, &find->data)) {
            if (GetLastError() != ERROR_NO_MORE_FILES)
                m_error = SystemError::fromWindows(GetLastError());
            return nullptr;
        }
        m_first = false;
        // Copied out because the next FindNextFileW overwrites data; the pointer returned stays
        // valid until then.
        m_name = ToNarrow(QString::fromWCharArray(find->data.cFileName));
        const DWORD attributes = find->data.dwFileAttributes;
        // The reparse point test comes first, so a linked or junction folder is typed Link, not
        // Folder.
        m_type = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? Type::Link
                 : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? Type::Folder
                                                             : Type::File;
        if (m_name != "." && m_name != "..")
            return m_name.constData();
    }
}

int FolderListing::status(const char *name, FileStatus &status) const
{
    // The name is joined to m_path with a backslash: "C:\d" and "f" give "C:\d\f".
    return StatLink(m_path + '\\' + name, status) ? 0 : errno;
}

int FolderListing::folderStatus(FileStatus &status) const
{
    status = FileStatus();
    return 0;
}
