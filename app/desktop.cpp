/*
 * Takes Qt's desktop location, or the home folder when that is empty or not a folder, then
 * converts to native separators and adds a final separator if there is none.
 */
#include "app/desktop.h"

#include "appcore/appfolder.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

QString DesktopFolderPath()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QDir::homePath();
    folder = QDir::toNativeSeparators(folder);
    if (!folder.endsWith(Sep()))
        folder += Sep();
    return folder;
}
