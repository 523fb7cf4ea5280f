#pragma once

// What the tests of tolmarin-join's runs share: reading what a run left, and archives big
// enough that a run can be caught in the middle of either phase.

#include "appcore/scratchmark.h"
#include "archives.h"
#include "tempdir.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

inline QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

inline QStringList Entries(const QString &folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

inline QByteArray Noise(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

enum class Phase { Unpacking, Writing };

// Whether the run has reached the phase: files unpacked into the scratch folder (without
// --scratch, where nothing is unpacked: the run's private folder made, the archives checked
// from then on), or the scratch archive or a temporary file of joined.zip on disk, or (where
// that file has no name) the line that says the packing has begun in `said`, what the run
// wrote to its standard output so far. `tmp` holds the private folders of runs; `ownScratch`
// is a --scratch folder, or empty.
inline bool Reached(Phase phase, const QString &tmp, const QString &ownScratch, const QString &out,
                    const QByteArray &said = QByteArray())
{
    const bool packing = said.startsWith("packing: ") || said.contains("\npacking: ");
    if (phase == Phase::Unpacking && ownScratch.isEmpty() && !Entries(tmp).isEmpty() && !packing &&
        !Reached(Phase::Writing, tmp, ownScratch, out))
        return true;
    if (phase == Phase::Writing && packing)
        return true;
    QStringList scratchFolders;
    if (!ownScratch.isEmpty())
        scratchFolders << ownScratch;
    for (const QString &name : Entries(tmp))
        scratchFolders << tmp + "/" + name + "/temp";
    for (const QString &folder : scratchFolders) {
        if (phase == Phase::Unpacking) {
            for (const QString &name : Entries(folder))
                if (name != ScratchMarkName)
                    return true;
        } else {
            const QFileInfo archive(folder + ".zip");
            for (const QString &name : Entries(archive.path()))
                if (name.startsWith(archive.fileName()))
                    return true;
        }
    }
    if (phase == Phase::Writing)
        for (const QString &name : Entries(out))
            if (name.startsWith("joined.zip.part"))
                return true;
    return false;
}

// Three archives of 40 MB of stored noise in `tree`: quick to unpack, slow to pack, so both
// phases last a while.
inline QStringList WriteBigArchives(TempTree &tree, quint32 seed)
{
    QStringList paths;
    for (int i = 0; i < 3; ++i) {
        const QString path = tree.file(QStringLiteral("big%1.zip").arg(i));
        WriteArchive(path, {ArchiveEntry(QStringLiteral("big%1.bin").arg(i),
                                         Noise(40 << 20, seed + quint32(i)))
                                .stored()});
        paths << path;
    }
    return paths;
}
