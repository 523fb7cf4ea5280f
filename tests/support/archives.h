#pragma once

// Archives for tests: written with libzip, read back by readers that share no code with
// ours: Python's zipfile module and the unzip command, and for every reader's verdict also
// 7z, bsdtar and Java's ZipFile.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include "hostprogram.h"

#include <zip.h>

#include <map>
#include <string>

// The password of every entry written encrypted.
inline constexpr char TestArchivePassword[] = "secret";

// One entry to write. Two values make a deflated file entry ({"a.txt", "bytes"}); the
// chained setters ask for more.
struct ArchiveEntry
{
    ArchiveEntry(const QString &name, const QByteArray &data = QByteArray())
        : name(name), data(data)
    {}
    ArchiveEntry &stored()
    {
        method = ZIP_CM_STORE;
        return *this;
    }
    ArchiveEntry &deflated(zip_uint32_t deflateLevel)
    {
        method = ZIP_CM_DEFLATE;
        level = deflateLevel;
        return *this;
    }
    ArchiveEntry &modifiedAt(const QDateTime &time)
    {
        modified = time;
        return *this;
    }
    ArchiveEntry &traditionallyEncrypted()
    {
        encrypted = true;
        return *this;
    }

    QString name; // ending in "/": a folder entry
    QByteArray data;
    zip_int32_t method = ZIP_CM_DEFAULT; // ZIP_CM_DEFAULT: as libzip chooses (deflate)
    zip_uint32_t level = 0;              // 1-9 for deflate; 0: libzip's default
    QDateTime modified;                  // invalid: the time of writing
    bool encrypted = false;              // the traditional PKWARE cipher, TestArchivePassword
};

// Writes an archive with libzip, entries in the given order. Fails the current test when
// libzip refuses.
void WriteArchive(const QString &path, const QList<ArchiveEntry> &entries);

// Writes an archive with Python's zipfile instead, for inputs that must not come from the
// library our own code reads with: name -> data, a name ending in "/" is a folder.
void WriteArchiveWithZipfile(const QString &path, const QMap<QString, QByteArray> &entries);

// One entry as Python's zipfile reads it.
struct ReadEntry
{
    QString name;
    QByteArray data; // empty when it could not be read (see ReadBack::unread)
    int flagBits = 0;
    bool encrypted = false; // flag bit 0
    int method = 0;         // as zip stores it: 0 stored, 8 deflated, 99 AES
    qint64 compressedSize = 0;
    qint64 size = 0;
    quint32 crc = 0;
    QList<int> dateTime;            // year, month, day, hour, minute, second as stored
    quint32 externalAttributes = 0; // Unix mode in the high 16 bits, DOS bits in the low
    int madeBySystem = -1;          // high byte of "version made by": 0 DOS, 3 Unix
    QByteArray extra;               // the central header's extra fields, as stored
};

struct ReadBack
{
    bool opened = false; // the archive's directory was read
    bool ok = false;     // opened, and every entry read with its CRC checked
    QString problem;     // what went wrong when not ok
    QStringList unread;  // entries zipfile cannot decrypt: it is given no password
    QList<ReadEntry> entries;

    const ReadEntry *find(const QString &name) const;
    // Entry name -> data.
    QMap<QString, QByteArray> files() const;
    // Entry name -> size and digest of its data: a form gtest prints readably.
    std::map<std::string, std::string> digest() const;
};

// Reads every entry of the archive with Python's zipfile.
ReadBack ReadWithZipfile(const QString &archive);

// Name -> data of an archive that zipfile reads whole and sound; fails the current test
// when it does not.
QMap<QString, QByteArray> ReadSoundArchive(const QString &archive);

// The same digest form as ReadBack::digest for expected contents.
std::map<std::string, std::string> Digest(const QMap<QString, QByteArray> &entries);

struct UnzipTest
{
    bool finished = false; // ran to its end
    int exitCode = -1;
    QString output;
};
// Runs `unzip -t` on the archive.
UnzipTest TestWithUnzip(const QString &archive);

// Checks with both readers that the archive is sound; an archive without entries is sound
// when unzip calls it empty.
void ExpectSound(const QString &archive);

// Every independent reader's verdict: unzip -t, 7z t, Python's zipfile, bsdtar (listing, and
// extracting to nowhere) and Java's ZipFile must each open the archive, check every entry
// and, where they count, find `entries` entries. A reader that disagrees fails the current
// test with its own words. Returns zipfile's reading.
ReadBack ExpectEveryReaderAccepts(const QString &archive, int entries);

// The archive with one byte of the signature of its central record `record` (from 0)
// changed, so that the chain of records breaks there; unchanged when it has no such record.
QByteArray BreakCentralChain(QByteArray archive, int record);
