#pragma once

#include "unzip/cunzip.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// A fixture archive written by make_fixtures.py at build time.
QString Fixture(const QString &name);

// Runs a program; fails the test when it cannot run or exits non-zero. Returns its output.
QByteArray RunTool(const QString &program, const QStringList &arguments,
                   const QString &workingFolder = QString());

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
