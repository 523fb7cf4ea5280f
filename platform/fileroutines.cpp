/*
 * Tells whether a path exists by whether its modification time is readable.
 */
#include "platform/fileroutines.h"

#include <QFileInfo>

bool PathExists(const QString &path)
{
    if (path.isEmpty())
        return false;
    QFileInfo info(path);
    return info.exists() && info.lastModified().isValid();
}
