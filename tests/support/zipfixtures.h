#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

// One entry of a test archive: a name inside the archive and its bytes.
using ZipEntryData = QPair<QString, QByteArray>;

// Writes a zip archive with libzip (deflated entries, or stored ones).
void WriteZip(const QString &path, const QList<ZipEntryData> &entries, bool stored = false);

// Reads an archive back with an independent reader (Python's zipfile): name -> bytes.
// Fails the current test when the reader refuses the archive.
QMap<QString, QByteArray> ReadZipIndependently(const QString &path);

// True when `unzip -t` accepts the archive.
bool UnzipTestAccepts(const QString &path);

// Copies the files that ship beside the program (the build's application folder) into
// `folder`, so a test can run the window with an application folder of its own.
void CopyShippedFiles(const QString &folder);
