#include "platform/folders.h"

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
    do {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            onSubfolder(QString::fromWCharArray(data.cFileName));
    } while (FindNextFileW(find, &data));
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
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0)
                result = errno == EACCES ? ListingError::PermissionDenied : ListingError::Other;
            break;
        }
        bool isFolder = entry->d_type == DT_DIR;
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
#endif
}

bool OpensAsRegularFile(const QString &path)
{
#ifdef Q_OS_WIN
    const QByteArray narrow = path.toLocal8Bit();
    HANDLE file =
        CreateFileA(narrow.constData(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const DWORD attributes = GetFileAttributesA(narrow.constData());
    CloseHandle(file);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
#else
    // Only regular files count: opening a pipe or a device later would block or never end.
    const QByteArray narrow = ToNarrow(path);
    struct stat st;
#ifdef O_PATH
    const int fd = ::open(narrow.constData(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return ok;
#else
    return ::stat(narrow.constData(), &st) == 0 && S_ISREG(st.st_mode);
#endif
#endif
}
