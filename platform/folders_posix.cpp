/*
 * Implements the folder helpers with POSIX calls: opendir and readdir for ForEachSubfolderName,
 * stat for IdentifyFolder, and an O_PATH open or stat for OpensAsRegularFile. FolderListing opens
 * the folder once as a descriptor and wraps it in the DIR held in m_handle. next, status and
 * folderStatus all answer from that handle. Errors from open and next are kept as SystemError
 * built from errno, while the two status calls return errno numbers.
 */
#include "platform/folders.h"

#include "platform/fileio.h"
#include "platform/narrow.h"

#include <QDir>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

ListingError ForEachSubfolderName(const QString &folder,
                                  const std::function<void(const QString &name)> &onSubfolder)
{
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
        // readdir leaves errno unchanged at the end but sets it on error, so clearing it first
        // tells the two apart.
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0)
                result = errno == EACCES ? ListingError::PermissionDenied : ListingError::Other;
            break;
        }
        bool isFolder = entry->d_type == DT_DIR;
        // Links and entries of unknown type are settled by stat, which follows links; a dangling
        // link is not a folder.
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat st;
            const QByteArray full = narrow + (narrow.endsWith('/') ? "" : "/") + entry->d_name;
            isFolder = ::stat(full.constData(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (isFolder)
            onSubfolder(FromNarrow(QByteArray(entry->d_name)));
    }
    ::closedir(dir);
    return result;
}

bool IdentifyFolder(const QString &path, FolderIdentity &identity)
{
    struct stat st;
    if (::stat(ToNarrow(path).constData(), &st) != 0)
        return false;
    identity.device = quint64(st.st_dev);
    identity.inode = quint64(st.st_ino);
    return true;
}

bool OpensAsRegularFile(const QString &path)
{
    // Only regular files count: opening a pipe or a device later would block or never end.
    const QByteArray narrow = ToNarrow(path);
    struct stat st;
#ifdef O_PATH
    // O_PATH neither reads nor needs read permission, so a pipe cannot block the test.
    const int fd = ::open(narrow.constData(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return ok;
#else
    return ::stat(narrow.constData(), &st) == 0 && S_ISREG(st.st_mode);
#endif
}

FolderListing::~FolderListing()
{
    if (!m_handle)
        return;
    ::closedir(static_cast<DIR *>(m_handle));
}

SystemError FolderListing::open(const QByteArray &path, bool followLink)
{
    m_path = path;
    // O_DIRECTORY rejects a non-folder; O_NOFOLLOW, used when followLink is false, rejects a final
    // link.
    const int fd = ::open(path.constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return SystemError::fromErrno(errno);
    // On success the DIR owns fd and closedir releases both. On failure fd is closed here, with
    // errno saved first.
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        return SystemError::fromErrno(error);
    }
    m_handle = dir;
    return SystemError();
}

const char *FolderListing::next()
{
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(static_cast<DIR *>(m_handle));
        if (!entry) {
            // At the end errno is still 0, so m_error is built from 0 and only a real failure
            // carries a system error.
            m_error = SystemError::fromErrno(errno);
            return nullptr;
        }
        const char *name = entry->d_name;
        // Drops only "." and ".."; ".git" or "..." pass through.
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
            m_type = Type::Unknown;
            break;
        default:
            m_type = Type::Other;
            break;
        }
        return name;
    }
}

int FolderListing::status(const char *name, FileStatus &status) const
{
    struct stat st;
    // The lookup is relative to the listing's descriptor and does not follow a link, so a link is
    // described as itself.
    if (::fstatat(::dirfd(static_cast<DIR *>(m_handle)), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    status = FileStatus();
    FileStatusFromStat(st, status);
    return 0;
}

int FolderListing::folderStatus(FileStatus &status) const
{
    struct stat st;
    if (::fstat(::dirfd(static_cast<DIR *>(m_handle)), &st) != 0)
        return errno;
    status = FileStatus();
    FileStatusFromStat(st, status);
    return 0;
}
