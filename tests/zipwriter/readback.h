#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <map>
#include <string>

// Reads archives back with readers that share no code with ours: Python's zipfile module and
// the unzip command.

struct ReadEntry
{
    QString name;
    QByteArray data;
    int flagBits = 0;
    int method = 0;
    qint64 compressedSize = 0;
    QList<int> dateTime; // year, month, day, hour, minute, second as stored
};

struct ReadBack
{
    bool ok = false; // opened, and every entry's CRC checked
    QString problem; // what went wrong when not ok
    QList<ReadEntry> entries;

    const ReadEntry *find(const QString &name) const;
    // Entry name -> size and digest of its data: a form gtest prints readably.
    std::map<std::string, std::string> digest() const;
};

ReadBack ReadWithZipfile(const QString &archive);

struct UnzipTest
{
    int exitCode = -1;
    QString output;
};
UnzipTest TestWithUnzip(const QString &archive);

// Checks with both readers that the archive is sound; an archive without entries is sound
// when unzip calls it empty.
void ExpectSound(const QString &archive);

// Writes an archive with Python's zipfile: name -> data, a name ending in "/" is a folder.
void MakeArchive(const QString &path, const QMap<QString, QByteArray> &entries);

// The same digest form for expected contents.
std::map<std::string, std::string> Digest(const QMap<QString, QByteArray> &entries);
