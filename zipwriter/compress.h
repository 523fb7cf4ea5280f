#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class ExtractionRecord;
class UserDialogs;

namespace Location {
inline const QString CompressedFolder =
    QStringLiteral("Quorvex2021/08/31.Compress.CompressedFolder");
} // namespace Location

// Packs the files and folders inside sFolder into the zip archive sDestination, starting
// from the empty template "blank.zip" in the application folder; the archive is built
// beside the folder as sFolder + ".zip" and copied to sDestination, replacing any file
// there. Failures are shown as "Application Error" reports; where the archive cannot be
// finished the routine reports once and returns. True when sDestination was written.
// `extracted`, when given, records which files of sFolder a run extracted from which archive
// entries; the entries' compressed data goes into the archive as it is while the record
// still holds.
// `report`, when given, receives what went into the archive. Links in the folder are never
// followed: they, and pipes, sockets and devices, are left out of the archive.
struct PackReport
{
    int filesWritten = 0; // files in the archive, folders not counted
    // Items of the folder tree that are neither files nor folders (links, pipes, sockets,
    // devices): never followed, left out of the archive.
    QStringList leftOut;
    // Files that were no longer what the listing found when they were opened (a link, or
    // another file, put in their place): left out, never read through.
    QStringList replaced;
};
// `progress`, when given, is told while the routine waits how far the packing has come,
// from 0 to 1. Without `keepScratchArchive` (a caller that removes it right after anyway),
// the scratch archive is moved to the destination where it lies on the same file system.
bool CompressedFolder(const QString &sFolder, const QString &sDestination, UserDialogs &dialogs,
                      const ExtractionRecord *extracted = nullptr, PackReport *report = nullptr,
                      const std::function<void(double)> &progress = {},
                      bool keepScratchArchive = true);
