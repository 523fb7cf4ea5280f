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
    quint32 externalAttributes = 0;
    int madeBySystem = -1;
    QByteArray extra; // the central header's extra fields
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

// Every independent reader's verdict: unzip -t, 7z t, Python's zipfile, bsdtar (listing, and
// extracting to nowhere) and Java's ZipFile must each open the archive, check every entry
// and, where they count, find `entries` entries.
void ExpectEveryReaderAccepts(const QString &archive, int entries);

// A program's exit code (-1 when it did not end normally) and its output, both streams.
struct ProgramRun
{
    int exitCode = -1;
    QString output;
};
ProgramRun RunProgram(const QString &program, const QStringList &arguments);

// Writes an archive with Python's zipfile: name -> data, a name ending in "/" is a folder.
void MakeArchive(const QString &path, const QMap<QString, QByteArray> &entries);

// The same digest form for expected contents.
std::map<std::string, std::string> Digest(const QMap<QString, QByteArray> &entries);
