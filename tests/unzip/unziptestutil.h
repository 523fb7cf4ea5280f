#pragma once

#include "unzip/cunzip.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

// A fixture archive written by make_fixtures.py at build time.
QString Fixture(const QString &name);

// One entry of an archive written with libzip for a test.
struct TestEntry
{
    TestEntry(const QString &name, const QByteArray &data, bool stored = false,
              const QDateTime &modified = QDateTime())
        : name(name), data(data), stored(stored), modified(modified)
    {}
    QString name; // ending in "/": a folder entry
    QByteArray data;
    bool stored;
    QDateTime modified; // invalid: libzip's default
};
void WriteTestZip(const QString &path, const QList<TestEntry> &entries);

// Runs a program; fails the test when it cannot run or exits non-zero. Returns its output.
QByteArray RunTool(const QString &program, const QStringList &arguments,
                   const QString &workingFolder = QString());

// The entries of an archive as Python's zipfile reads them.
struct IndependentEntry
{
    QString name;
    QList<int> date; // year, month, day, hour, minute
    quint32 crc = 0;
    bool encrypted = false;
    qint64 compressSize = 0;
    qint64 fileSize = 0;
    int compressType = 0;
};
QList<IndependentEntry> ListIndependently(const QString &archive);

// Every file, folder and link under `folder`, as relative paths with "/" ("dir/", "link@").
QStringList TreeListing(const QString &folder);
QByteArray ReadFile(const QString &path);

// A cUnzip that extracts `archive` into `folder` and records what its events saw.
struct UnzipRun
{
    cUnzip unzip;
    QStringList messages;
    UnzipRun(const QString &archive, const QString &folder);
    bool run() { return unzip.Unzip(); }
};

// The lines the library printed that begin with "<entry>: ".
bool HasLineFor(const QStringList &messages, const QString &entry);
