/*
 * Lays out the file system around a test. A temporary tree that removes itself holds the files and
 * folders a test creates. A guard swaps the application folder for its lifetime. The build's
 * shipped files can be copied into a test's own folder, and small helpers convert paths and the
 * environment. On Windows, names with a leading dot made through write or mkdir get the hidden
 * attribute afterwards, so they count as hidden as they would on Unix.
 */
#include "tempdir.h"

#include "appcore/appfolder.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#ifdef _WIN32
#include <windows.h>
#endif

// The folder and everything written into it are deleted with the object.
TempTree::TempTree() { m_dir.setAutoRemove(true); }

QString TempTree::file(const QString &relative) const { return m_dir.filePath(relative); }

QString TempTree::write(const QString &relative, const QByteArray &content)
{
    const QString full = file(relative);
    // QFile creates no parent folders, so writing "a/b/c.txt" in a fresh tree needs "a" and "a/b"
    // made here first.
    QDir().mkpath(QFileInfo(full).absolutePath());
    QFile f(full);
    // A failure of this test alone: the others of the program go on.
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        ADD_FAILURE() << "cannot write " << full.toStdString();
    f.close();
    // Runs after the file exists: a path that cannot be read is skipped below, so hiding any
    // earlier would do nothing.
    hideDotNames(relative);
    return full;
}

QString TempTree::mkdir(const QString &relative)
{
    const QString full = file(relative);
    QDir().mkpath(full);
    hideDotNames(relative);
    return full;
}

void TempTree::hideDotNames(const QString &relative) const
{
#ifdef _WIN32
    QString path = m_dir.path();
    // Walks the relative path one part at a time. For ".cfg/a/.b", both ".cfg" and ".cfg/a/.b" are
    // hidden, while ".cfg/a" is not.
    for (const QString &part : QDir::fromNativeSeparators(relative).split('/', Qt::SkipEmptyParts)) {
        path += '/' + part;
        if (!part.startsWith('.') || part == "." || part == "..")
            continue;
        const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
        const DWORD now = GetFileAttributesW(native.c_str());
        // The OR keeps whatever attributes the path already has.
        if (now != INVALID_FILE_ATTRIBUTES)
            SetFileAttributesW(native.c_str(), now | FILE_ATTRIBUTE_HIDDEN);
    }
#else
    Q_UNUSED(relative);
#endif
}

AppFolderOverride::AppFolderOverride(const QString &folder) { setApplicationFolder(folder); }
AppFolderOverride::~AppFolderOverride() { setApplicationFolder(QString()); }

QString BuiltApplicationFolder() { return QCoreApplication::applicationDirPath(); }

void CopyShippedFiles(const QString &folder)
{
    const QDir built(BuiltApplicationFolder());
    QDirIterator it(built.path(), QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QFileInfo info(source);
        const QString relative = built.relativeFilePath(source);
        // The test is on the relative path, so a top-level "temp..." entry and all below it are
        // skipped, while "sub/temp" is still copied.
        if (relative.startsWith(QLatin1String("temp")))
            continue;
        const QString target = folder + "/" + relative;
        // Folders are made even when empty. Executables are left out unless they are shared
        // libraries: "libx.so" and "libx.so.1" are copied, a program file is not.
        if (info.isDir()) {
            QDir().mkpath(target);
        } else if (!info.isExecutable() || info.suffix() == QLatin1String("so") ||
                   info.fileName().contains(QLatin1String(".so."))) {
            QDir().mkpath(QFileInfo(target).absolutePath());
            QFile::copy(source, target);
        }
    }
}

void ClearTestSettings()
{
    QSettings store(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("Verdanix"),
                    QStringLiteral("Tolmarin"));
    store.clear();
    store.sync();
}

QString Native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

void SetTemporaryFolder(QProcessEnvironment &environment, const QString &folder)
{
    environment.insert(QStringLiteral("TMPDIR"), folder);
#ifdef _WIN32
    environment.insert(QStringLiteral("TMP"), QDir::toNativeSeparators(folder));
    environment.insert(QStringLiteral("TEMP"), QDir::toNativeSeparators(folder));
#endif
}

std::filesystem::path FsPath(const QString &path)
{
    return std::filesystem::u8path(path.toStdString());
}
