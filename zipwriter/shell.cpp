#include "zipwriter/shell.h"

#include "appcore/guard.h"
#include "platform/fileio.h"
#include "platform/narrow.h"
#include "zipwriter/zipstream.h"

#include <QFile>
#include <QFileInfo>

Folder Shell::NameSpace(const QString &path) const
{
    const QFileInfo info(path);
    if (info.isDir())
        return Folder(path, Folder::Kind::Disk);
    if (!info.exists())
        throw Failure(QStringLiteral("\"%1\" does not exist.").arg(path));
    // Its end records tell an archive; the directory is read only when its items are asked.
    ReadOnlyFile file;
    if (const int error = file.open(ToNarrow(path)))
        throw Failure(QStringLiteral("Cannot open \"%1\" as a zip archive: %2")
                          .arg(path, SystemErrorText(error)));
    zip::readDirectory(file, path);
    return Folder(path, Folder::Kind::Archive);
}
