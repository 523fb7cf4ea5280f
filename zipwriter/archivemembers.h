#pragma once

#include "zipwriter/folderitems.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <zip.h>

// One entry to be written: a file or folder on disk and its name inside the archive.
struct ArchiveMember
{
    QString sourcePath;
    QString name; // forward slashes; a folder's name ends with "/"
    bool isFolder = false;
    QDateTime modified;
};

// The entries for the given top-level items: each file, each folder (empty or not) and,
// depth first, everything inside the folders, hidden files included. Links are followed.
// Throws Failure for an item that is neither a file nor a folder (a broken link, a device).
QList<ArchiveMember> MembersOf(const FolderItems &items);

// Adds the members to the open archive: files deflated, names as UTF-8, modification times
// kept. libzip reads and compresses the files when the archive is closed. Throws Failure.
// All adding of entries goes through here.
void AddMembers(zip_t *archive, const QList<ArchiveMember> &members);
