#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <ostream>

// The unzip fixtures described once: tests/unzip/fixtures.json, one record per archive that
// make_fixtures.py writes, says what the archive holds and what the tests expect of it. What
// an independent reader makes of it is never written down there: the tests run that reader.
struct FixtureEntry
{
    QString archive; // its file name in the fixture folder
    QString holds;   // what it holds, in words
    // The independent reader whose reading is the reference: "unzip", "7z" or "python".
    QString oracle;
    // Archives we extract, file by file: the file we write and the one the oracle writes
    // with the same bytes; entries we skip, each with `reason` in its line.
    QList<QPair<QString, QString>> files;
    QStringList skipped;
    QString reason;
    // Archives we refuse in part or whole: the library's status, the entry named in its line
    // (empty: the archive), part of that line, and what the destination holds afterwards.
    bool damaged = false;
    QString status;
    QString reported;
    QString damageReason;
    QStringList left;
};

inline std::ostream &operator<<(std::ostream &os, const FixtureEntry &entry)
{
    return os << entry.archive.toStdString();
}

// Every record of the table.
QList<FixtureEntry> FixtureManifest();
// A test's name for the case: the archive's name without its dot.
std::string FixtureTestName(const FixtureEntry &entry);

// Extracts `archive` into `folder` with an independent reader ("unzip", "7z" or "python"),
// without folders. The reader may complain, and each gives up on different damage, so only
// what it wrote counts. Returns `folder`.
QString ExtractWithReader(const QString &reader, const QString &archive, const QString &folder);
