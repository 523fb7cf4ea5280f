#include "appcore/appfolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {
QString &overrideFolder()
{
    static QString folder;
    return folder;
}

bool isWritableFolder(const QString &folder)
{
    QFileInfo info(folder);
    return info.isDir() && info.isWritable();
}
} // namespace

QString Sep()
{
    return QString(QDir::separator());
}

QString ApplicationFolder()
{
    QString folder = overrideFolder();
    if (folder.isEmpty() && QCoreApplication::instance())
        folder = QCoreApplication::applicationDirPath();
    folder = QDir::toNativeSeparators(folder);
    while (folder.size() > 1 && folder.endsWith(Sep()))
        folder.chop(1);
    return folder;
}

void setApplicationFolder(const QString &folder)
{
    overrideFolder() = folder;
}

QString ScratchBaseFolder()
{
    const QString app = ApplicationFolder();
    if (isWritableFolder(app))
        return app;
    QString data = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    QDir().mkpath(data);
    return QDir::toNativeSeparators(data);
}

QString ScratchFolder()
{
    return ScratchBaseFolder() + Sep() + "temp";
}
QString ScratchArchive()
{
    return ScratchBaseFolder() + Sep() + "temp.zip";
}
