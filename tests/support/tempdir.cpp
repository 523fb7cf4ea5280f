#include "tempdir.h"

#include "platform/appfolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

TempTree::TempTree() { m_dir.setAutoRemove(true); }

QString TempTree::file(const QString &relative) const { return m_dir.filePath(relative); }

QString TempTree::write(const QString &relative, const QByteArray &content)
{
    const QString full = file(relative);
    QDir().mkpath(QFileInfo(full).absolutePath());
    QFile f(full);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(full));
    return full;
}

QString TempTree::mkdir(const QString &relative)
{
    const QString full = file(relative);
    QDir().mkpath(full);
    return full;
}

AppFolderOverride::AppFolderOverride(const QString &folder) { setApplicationFolder(folder); }
AppFolderOverride::~AppFolderOverride() { setApplicationFolder(QString()); }

QString BuiltApplicationFolder() { return QCoreApplication::applicationDirPath(); }

void ClearTestSettings()
{
    QSettings store(QStringLiteral("Verdanix"), QStringLiteral("Tolmarin"));
    store.clear();
    store.sync();
}
