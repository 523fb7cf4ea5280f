#pragma once

#include "unzip/unzipstatus.h"

#include <QString>
#include <QStringList>

#include <optional>

class cUnzip;
class ExtractionRecord;

// Waits until the archive can be read, checks that it is a non-empty regular file whose path
// ends in "zip" (any case) and which starts with "PK" (or "RAR"), and extracts every entry,
// without folders, into the destination (an empty destination means the archive path
// without its extension). Results, "?" removed from the path:
//   "<path> : Unzipped"                          the library reported success
//   "<path> : Cannot Unzip, Error:<status>"      it did not (see UnzipStatusDescription)
//   "<path> : Cannot Unzip, Error:File Size =0"  the file is empty
//   no value                                     not a file to hand to the library at all
// libraryMessages, when given, receives the lines the library printed during this call
// ("<entry name>: <reason>" for each skipped entry). extracted, when given, records every
// file this call wrote (replacing the record of an earlier file at that path; a skipped
// entry leaves the earlier file and its record alone). Never throws; not re-entrant.
std::optional<QString> UnzipToFolder(const QString &archivePath, const QString &destinationFolder,
                                     bool overwriteExisting,
                                     QStringList *libraryMessages = nullptr,
                                     ExtractionRecord *extracted = nullptr);

// The one cUnzip object behind UnzipToFolder, created on first need.
cUnzip &ArchiveUnzipper();
