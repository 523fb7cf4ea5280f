#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

// The folder that make_many_files.py writes at build time (MANY_FILES), more files than the
// classic end record counts: d0 ... d65, each holding the files 0 ... 999, each file its own
// name as text. Tests pack it and never change it.
inline constexpr int ManyFolders = 66;
inline constexpr int ManyFilesPerFolder = 1000;

// What that folder packed holds: entry name -> data, folders ending in "/".
inline QMap<QString, QByteArray> ManyFilesEntries()
{
    QMap<QString, QByteArray> entries;
    for (int f = 0; f < ManyFolders; ++f) {
        const QString folder = QStringLiteral("d%1/").arg(f);
        entries.insert(folder, QByteArray());
        for (int i = 0; i < ManyFilesPerFolder; ++i)
            entries.insert(folder + QString::number(i), QByteArray::number(i));
    }
    return entries;
}
