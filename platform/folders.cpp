/*
 * Lists folders and tells what their entries are. A Windows branch uses the FindFirstFileW family
 * and CreateFileW, a POSIX branch uses opendir, readdir, stat and open, and the compiler picks
 * one. ForEachSubfolderName walks a folder once, calls back per subfolder and turns a failure into
 * a ListingError. IdentifyFolder fills the device and inode pair that FolderIdentity orders, and
 * OpensAsRegularFile tests a path before anything reads it. FolderListing keeps one open search in
 * m_handle: open must succeed before next, status or folderStatus run, next repeats until it
 * returns nullptr, and the destructor releases the handle.
 */
#include "platform/folders.h"

#include "platform/fileio.h"
#include "platform/narrow.h"

#include <QDir>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

ListingError ForEachSubfolderName(const QString &folder,
                                  const std::function<void(const QString &name)> &onSubfolder)
{
#ifdef Q_OS_WIN
    WIN32_FIND_DATAW data;
    QString search = QDir::toNativeSeparators(folder);
    // A backslash is added only when missing, so "C:\data" becomes "C:\data\*" and "C:\" becomes
    // "C:\*", never "C:\\*".
    if (!search.endsWith(QLatin1Char('\\')))
        search += QLatin1Char('\\');
    search += QLatin1Char('*');
    HANDLE find = FindFirstFileW(reinterpret_cast<LPCWSTR>(search.utf16()), &data);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED)
            return ListingError::PermissionDenied;
        // A missing last folder and a missing parent both end as PathNotFound.
        if (error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND)
            return ListingError::PathNotFound;
        return ListingError::Other;
    }
    ListingError result = ListingError::None;
    // FindFirstFileW has already filled data with the first entry, so the do-while hands that
    // entry over before asking for the next.
    do {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            onSubfolder(QString::fromWCharArray(data.cFileName));
    } while (FindNextFileW(find, &data));
    // FindNextFileW returns false both at the end and on failure. Only ERROR_NO_MORE_FILES means
    // the listing ran out; any other code becomes Other, and the names already delivered still
    // stand.
    if (GetLastError() != ERROR_NO_MORE_FILES)
        result = ListingError::Other;
    FindClose(find);
    return result;
#else
    const QByteArray narrow = ToNarrow(folder);
    DIR *dir = ::opendir(narrow.constData());
    if (!dir) {
        if (errno == EACCES || errno == EPERM)
            return ListingError::PermissionDenied;
        if (errno == ENOENT || errno == ENOTDIR)
            return ListingError::PathNotFound;
        return ListingError::Other;
    }
    ListingError result = ListingError::None;
    for (;;) {
        // readdir returns null both at the end and on error, and leaves errno alone at the end, so
        // errno is cleared before each call to tell the two apart.
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0)
                result = errno == EACCES ? ListingError::PermissionDenied : ListingError::Other;
            break;
        }
        bool isFolder = entry->d_type == DT_DIR;
        // DT_UNKNOWN comes from file systems that do not fill d_type, and DT_LNK says nothing
        // about the target, so both fall back to stat, which follows links.
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat st;
            // A slash is inserted only when missing: "/data" or "/data/" with "x" both give
            // "/data/x".
            const QByteArray full = narrow + (narrow.endsWith('/') ? "" : "/") + entry->d_name;
            // A dangling link or any failed stat counts as not a folder, with no error reported.
            isFolder = ::stat(full.constData(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (isFolder)
            onSubfolder(FromNarrow(QByteArray(entry->d_name)));
    }
    ::closedir(dir);
    return result;
#endif
}

bool IdentifyFolder(const QString &path, FolderIdentity &identity)
{
#ifdef Q_OS_WIN
    // Backup semantics lets CreateFile open a folder; a junction or link is followed.
    HANDLE handle = CreateFileW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(path).utf16()),
                                0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    // The handle is closed before the result is checked, so it is released on both paths.
    const bool known = GetFileInformationByHandle(handle, &info);
    CloseHandle(handle);
    if (!known)
        return false;
    identity.device = info.dwVolumeSerialNumber;
    // The two 32-bit halves join into one index: high 0x1 and low 0x2 give 0x100000002.
    identity.inode = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
#else
    struct stat st;
    // stat follows links, so a link to a folder gets its target's identity, as the Windows branch
    // does.
    if (::stat(ToNarrow(path).constData(), &st) != 0)
        return false;
    identity.device = quint64(st.st_dev);
    identity.inode = quint64(st.st_ino);
    return true;
#endif
}

bool OpensAsRegularFile(const QString &path)
{
#ifdef Q_OS_WIN
    const QByteArray narrow = path.toLocal8Bit();
    HANDLE file =
        CreateFileA(narrow.constData(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    // Opening with no access rights only checks that the file exists and opens with these sharing
    // modes; any failure counts as not a regular file.
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const DWORD attributes = GetFileAttributesA(narrow.constData());
    CloseHandle(file);
    // Only the directory attribute is tested, and a failed attribute read also returns false.
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
#else
    // Only regular files count: opening a pipe or a device later would block or never end.
    const QByteArray narrow = ToNarrow(path);
    struct stat st;
#ifdef O_PATH
    // An O_PATH open reads nothing and needs no read permission, so a FIFO cannot block here, and
    // fstat checks the very object that was opened.
    const int fd = ::open(narrow.constData(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return ok;
#else
    // Without O_PATH the same test runs by name; stat follows links, so a link to a regular file
    // passes.
    return ::stat(narrow.constData(), &st) == 0 && S_ISREG(st.st_mode);
#endif
#endif
}

#ifdef Q_OS_WIN
// A listing in progress: the search handle and the entry it found last.
namespace {
struct WinFind
{
    HANDLE handle;
    WIN32_FIND_DATAW data;
};
} // namespace
#endif

// A listing that was never opened, or whose open failed, has a null m_handle and owns nothing.
FolderListing::~FolderListing()
{
    if (!m_handle)
        return;
#ifdef Q_OS_WIN
    auto *find = static_cast<WinFind *>(m_handle);
    FindClose(find->handle);
    delete find;
#else
    ::closedir(static_cast<DIR *>(m_handle));
#endif
}

#ifdef Q_OS_WIN
int FolderListing::open(const QByteArray &path, bool)
{
    m_path = path;
    QString search = QDir::toNativeSeparators(FromNarrow(path));
    if (!search.endsWith(QLatin1Char('\\')))
        search += QLatin1Char('\\');
    search += QLatin1Char('*');
    // The WinFind becomes owned through m_handle only on success; on failure it is deleted here,
    // after GetLastError has been read.
    auto *find = new WinFind;
    find->handle = FindFirstFileW(reinterpret_cast<LPCWSTR>(search.utf16()), &find->data);
    if (find->handle == INVALID_HANDLE_VALUE) {
        const int error = int(GetLastError());
        delete find;
        return error;
    }
    m_handle = find;
    // Tells next that data already holds the first entry, so its first call must not advance.
    m_first = true;
    return 0;
}

const char *FolderListing::next()
{
    auto *find = static_cast<WinFind *>(m_handle);
    for (;;) {
        if (!m_first && !FindNextFileW(find->handle, &find->data)) {
            if (GetLastError() != ERROR_NO_MORE_FILES)
                m_error = int(GetLastError());
            return nullptr;
        }
        m_first = false;
        // The name is copied into m_name because the next FindNextFileW overwrites data; the
        // returned pointer lasts until then.
        m_name = ToNarrow(QString::fromWCharArray(find->data.cFileName));
        const DWORD attributes = find->data.dwFileAttributes;
        // The reparse point test comes first, so a linked folder reads as Link, not Folder.
        m_type = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? Type::Link
                 : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? Type::Folder
                                                             : Type::File;
        if (m_name != "." && m_name != "..")
            return m_name.constData();
    }
}

int FolderListing::status(const char *name, FileStatus &status) const
{
    // The full path is m_path, a backslash and the name: "C:\data" and "a.txt" give
    // "C:\data\a.txt".
    return StatLink(m_path + '\\' + name, status) ? 0 : errno;
}

int FolderListing::folderStatus(FileStatus &status) const
{
    status = FileStatus();
    return 0;
}
#else
int FolderListing::open(const QByteArray &path, bool followLink)
{
    m_path = path;
    // O_DIRECTORY makes a non-folder fail instead of being listed. With followLink false,
    // O_NOFOLLOW makes a final link fail instead of being followed.
    const int fd = ::open(path.constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return errno;
    // fdopendir takes over fd on success, so the destructor's closedir closes it; on failure fd is
    // still owned here.
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        // errno is saved before close, which may change it.
        const int error = errno;
        ::close(fd);
        return error;
    }
    m_handle = dir;
    return 0;
}

const char *FolderListing::next()
{
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(static_cast<DIR *>(m_handle));
        if (!entry) {
            // At the end errno is still 0, so only a real failure leaves a nonzero value for
            // error().
            m_error = errno;
            return nullptr;
        }
        const char *name = entry->d_name;
        // Skips exactly "." and ".."; names such as ".profile" or "..x" pass.
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        switch (entry->d_type) {
        case DT_REG:
            m_type = Type::File;
            break;
        case DT_DIR:
            m_type = Type::Folder;
            break;
        case DT_LNK:
            m_type = Type::Link;
            break;
        case DT_UNKNOWN:
            // Unknown tells the caller to ask status(), which looks at the entry itself.
            m_type = Type::Unknown;
            break;
        default:
            m_type = Type::Other;
            break;
        }
        // name points into the DIR's buffer and stays valid until the next readdir on it.
        return name;
    }
}

int FolderListing::status(const char *name, FileStatus &status) const
{
    struct stat st;
    // fstatat relative to the folder's open descriptor needs no built path, and
    // AT_SYMLINK_NOFOLLOW describes a link itself.
    if (::fstatat(::dirfd(static_cast<DIR *>(m_handle)), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    // status is reset first, so no field from an earlier call survives.
    status = FileStatus();
    FileStatusFromStat(st, status);
    return 0;
}

int FolderListing::folderStatus(FileStatus &status) const
{
    struct stat st;
    // fstat on the listing's own descriptor describes the folder that was opened, even if its path
    // has changed since.
    if (::fstat(::dirfd(static_cast<DIR *>(m_handle)), &st) != 0)
        return errno;
    status = FileStatus();
    FileStatusFromStat(st, status);
    return 0;
}
#endif
