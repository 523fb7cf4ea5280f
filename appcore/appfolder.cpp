/*
 * Finds the program's folder, or an override that tests can set, and picks a writable base for the
 * scratch folder and the scratch archive. ApplicationFolder reads the override first, then the
 * running application's folder, and trims trailing separators. ScratchBaseFolder tests that folder
 * for writing and otherwise falls back to the per-user local data folder. ScratchFolder and
 * ScratchArchive call ScratchBaseFolder on every call, so both follow a change of the override.
 */
#include "appcore/appfolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>

namespace {
// A single text shared by every call in the process; empty means there is no override.
QString &overrideFolder()
{
    static QString folder;
    return folder;
}

bool isWritableFolder(const QString &folder)
{
    QFileInfo info(folder);
#ifdef _WIN32
    // What Qt reads there is the read-only attribute, which says nothing of the folder's
    // access list (Program Files): a file made and dropped at once does.
    if (!info.isDir())
        return false;
    // The probe file is removed when it goes out of scope, so only whether open() succeeds is
    // kept.
    QTemporaryFile probe(folder + QStringLiteral("/.tolmarin-probe-XXXXXX"));
    return probe.open();
#else
    return info.isDir() && info.isWritable();
#endif
}
} // namespace

QString Sep()
{
    return QString(QDir::separator());
}

QString ApplicationFolder()
{
    QString folder = overrideFolder();
    // With no override and no application object, the folder stays empty and so does the result.
    if (folder.isEmpty() && QCoreApplication::instance())
        folder = QCoreApplication::applicationDirPath();
    folder = QDir::toNativeSeparators(folder);
    // The size check keeps a lone root separator; "/opt/app//" becomes "/opt/app".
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
    // Makes the per-user folder, with any missing parents, before it is handed out.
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
