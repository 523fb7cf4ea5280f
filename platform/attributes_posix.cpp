/*
 * Derives Windows-style attribute bits from lstat and from the last part of the path, so callers
 * can judge entries as the Windows build does.
 */
#include "platform/attributes.h"

#include "platform/narrow.h"

#include <QFileInfo>

#include <sys/stat.h>

int FileAttributes(const QString &path)
{
    if (path.isEmpty())
        return -1;
    struct stat st;
    const QByteArray narrow = ToNarrow(path);
    if (::lstat(narrow.constData(), &st) != 0)
        return -1;
    int attrs = 0;
    // A link gets the reparse bit, plus the directory bit when its target is a directory. Fifos,
    // sockets and devices get no type bit.
    if (S_ISLNK(st.st_mode)) {
        attrs |= AttrReparsePoint;
        struct stat target;
        if (::stat(narrow.constData(), &target) == 0 && S_ISDIR(target.st_mode))
            attrs |= AttrDirectory;
    } else if (S_ISDIR(st.st_mode)) {
        attrs |= AttrDirectory;
    } else if (S_ISREG(st.st_mode)) {
        attrs |= AttrArchive;
    }
    QString name = path;
    while (name.size() > 1 && name.endsWith('/'))
        name.chop(1);
    name = name.mid(name.lastIndexOf('/') + 1);
    if (name.startsWith('.') && name != "." && name != "..")
        attrs |= AttrHidden;
    if (!(st.st_mode & S_IWUSR))
        attrs |= AttrReadOnly;
    return attrs;
}
