#include "zipwriter/shell.h"

#include "platform/guard.h"
#include "zipwriter/ziparchive.h"

#include <QFileInfo>

Folder Shell::NameSpace(const QString &path) const
{
    const QFileInfo info(path);
    if (info.isDir())
        return Folder(path, Folder::Kind::Disk);
    if (!info.exists())
        throw Failure(QStringLiteral("\"%1\" does not exist.").arg(path));
    ZipArchive probe(path, ZIP_RDONLY);
    return Folder(path, Folder::Kind::Archive);
}
