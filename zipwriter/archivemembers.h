#pragma once

#include "platform/extractionrecord.h"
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
// kept. A file that `extracted` records as an entry of an input archive, both unchanged
// since, gets that entry's deflated data as it is. Other files are deflated on worker
// threads that start here and feed libzip while it writes the archive on close. Throws
// Failure. All adding of entries goes through here.
void AddMembers(zip_t *archive, const QList<ArchiveMember> &members,
                const ExtractionRecord *extracted = nullptr);
