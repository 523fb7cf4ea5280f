#pragma once

#include "unzip/unzipresult.h"
#include "unzip/unzipstatus.h"

#include <QString>
#include <QStringList>

#include <functional>

class cUnzip;
struct UnzipEntryChoices;
class ExtractionRecord;

// Waits until the archive can be read, checks that it is a non-empty regular file whose path
// ends in "zip" (any case) and which starts with "PK" (or "RAR"), and extracts every entry,
// without folders, into the destination (an empty destination means the archive path
// without its extension). The result says which (see UnzipResult for its text).
// libraryMessages, when given, receives the lines the library printed during this call
// ("<entry name>: <reason>" for each skipped entry). extracted, when given, records every
// file this call wrote (replacing the record of an earlier file at that path; a skipped
// entry leaves the earlier file and its record alone). An archive that cannot be read (held
// by another program, no permission) is tried again, the window kept alive, until more than
// waitSeconds whole seconds have passed; with 0 or less it is tried once. When it stays
// unreadable the result is Unreadable, with the system's reason. choices, when given, say
// which entries are written, only checked, or left alone (see UnzipEntryChoices). Never
// throws; not re-entrant.
constexpr int ArchiveWaitSeconds = 300;
UnzipResult UnzipToFolder(const QString &archivePath, const QString &destinationFolder,
                          bool overwriteExisting, QStringList *libraryMessages = nullptr,
                          ExtractionRecord *extracted = nullptr,
                          int waitSeconds = ArchiveWaitSeconds,
                          const UnzipEntryChoices *choices = nullptr);

// The same, with each line the library prints handed to libraryMessage as it comes instead of
// collected: an archive of millions of damaged entries says millions of lines.
using UnzipMessageSink = std::function<void(const QString &line)>;
UnzipResult UnzipToFolderWithSink(const QString &archivePath, const QString &destinationFolder,
                                  bool overwriteExisting, const UnzipMessageSink &libraryMessage,
                                  ExtractionRecord *extracted = nullptr,
                                  int waitSeconds = ArchiveWaitSeconds,
                                  const UnzipEntryChoices *choices = nullptr);

// The one cUnzip object behind UnzipToFolder, created on first need.
cUnzip &ArchiveUnzipper();
