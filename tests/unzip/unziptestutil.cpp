/*
 * Helpers shared by the unzip tests: fixture paths, running an outside program, a sorted listing
 * of a folder tree, reading a file whole, and a cUnzip wrapper that records its progress lines.
 * TreeListing and ReadFile return plain values, so tests compare whole trees and file contents
 * with one EXPECT_EQ each. UnzipRun's constructor points the Progress callback at its own
 * `messages` member through `this`, so the object must stay where it was built for the messages to
 * reach it.
 */
#include "unziptestutil.h"

#include "archives.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

QString Fixture(const QString &name)
{
    return QStringLiteral(UNZIP_FIXTURES "/") + name;
}

QByteArray RunTool(const QString &program, const QStringList &arguments,
                   const QString &workingFolder)
{
    // Stdin is empty; a failing run is only an EXPECT, so the test goes on and still gets whatever
    // the program printed.
    const ProcessRun run = RunProcess(program, arguments, QByteArray(), workingFolder);
    EXPECT_EQ(run.exitCode, 0) << program.toStdString()
                               << " failed (is it installed? scripts/setup.sh): "
                               << run.err.toStdString();
    return run.out;
}

QStringList TreeListing(const QString &folder)
{
    QStringList result;
    const QDir root(folder);
    // Hidden and System are included so dotfiles and special files show up; NoDotAndDotDot keeps
    // "." and ".." out.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        QString relative = root.relativeFilePath(path);
        // A link is checked before a folder, so a link to a folder is listed as "name@", not
        // "name/".
        if (info.isSymLink())
            relative += '@';
        else if (info.isDir())
            relative += '/';
        result << relative;
    }
    // Sorting makes the result independent of the file system's iteration order.
    result.sort();
    return result;
}

QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    // A missing or unreadable file gives an empty array, the same as an empty file.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

UnzipRun::UnzipRun(const QString &archive, const QString &folder)
{
    unzip.setZipFile(archive);
    unzip.setUnzipFolder(folder);
    // The level argument is ignored; lines are kept in the order Progress reports them.
    unzip.Progress = [this](qint32, const QString &sMsg) { messages << sMsg; };
}

bool HasLineFor(const QStringList &messages, const QString &entry)
{
    for (const QString &line : messages)
        if (line.startsWith(entry + QStringLiteral(": ")))
            return true;
    return false;
}
