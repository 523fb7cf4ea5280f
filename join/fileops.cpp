/*
 * Deletes a file, widening its write permissions when a plain remove fails, and cuts a path down
 * to its last component.
 */
#include "join/fileops.h"

#include "appcore/appfolder.h"
#include "appcore/events.h"

#include <QFile>

void DeleteFileForced(const QString &path)
{
    YieldToEventLoopNowAndThen();
    if (path.isEmpty())
        return;
    QFile file(path);
    // A file that is already gone counts as deleted.
    if (file.remove() || !file.exists())
        return;
    // Read-only files go too.
    file.setPermissions(file.permissions() | QFileDevice::WriteOwner | QFileDevice::WriteUser);
    file.remove();
}

QString FileNameFromPath(const QString &path)
{
    return path.mid(path.lastIndexOf(Sep()) + 1);
}
