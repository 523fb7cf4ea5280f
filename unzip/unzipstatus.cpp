/*
 * Turns a status from the unzip library, or the binding's -1 for a library that could not be
 * called, into a short English reason for messages. The named cases come from unzip32.h. Any other
 * value still yields a reason, with the number shown so it is not lost.
 */
#include "unzip/unzipstatus.h"

#include "unzip/unzip32.h"

QString UnzipStatusDescription(int status)
{
    switch (status) {
    // -1 is never a library status but the binding's own. CallUnzipStream returns it, for
    // instance, when an entry point is missing, an entry index is out of range or the call throws.
    case -1:
        return QStringLiteral("the unzip library cannot be loaded");
    // Success has a reason too, so a caller may describe any status it holds without first
    // checking whether the call worked.
    case UnzipOk:
        return QStringLiteral("no problem");
    case UnzipBadArguments:
        return QStringLiteral("the unzip library was called with invalid arguments");
    case UnzipArchiveUnreadable:
        return QStringLiteral("the archive cannot be read");
    case UnzipNotAnArchive:
        return QStringLiteral("it is not a zip archive");
    case UnzipArchiveDamaged:
        return QStringLiteral("the archive is damaged");
    case UnzipOverlappingEntries:
        return QStringLiteral("its entries overlap each other, so it was refused");
    case UnzipDestinationUnusable:
        return QStringLiteral("the destination folder cannot be created");
    case UnzipCancelled:
        return QStringLiteral("the extraction was stopped");
    case UnzipNoMatch:
        return QStringLiteral("a requested entry is not in the archive");
    case UnzipEntriesLost:
        return QStringLiteral("its central directory is damaged: entries were lost");
    case UnzipUnsafeName:
        return QStringLiteral("an entry with an unusable name was skipped");
    case UnzipSymbolicLink:
        return QStringLiteral("a symbolic-link entry was skipped");
    case UnzipUnsupportedMethod:
        return QStringLiteral("an entry with an unsupported method was skipped");
    case UnzipPasswordMissing:
        return QStringLiteral("an encrypted entry was skipped: no password");
    case UnzipWrongPassword:
        return QStringLiteral("an encrypted entry was skipped: wrong password");
    case UnzipCrcMismatch:
        return QStringLiteral("an entry that fails its CRC check was skipped");
    case UnzipSizeMismatch:
        return QStringLiteral("an entry whose size does not match was skipped");
    case UnzipDataDamaged:
        return QStringLiteral("an entry with damaged data was skipped");
    case UnzipNoSpace:
        return QStringLiteral("an entry was skipped: not enough free disk space");
    case UnzipWriteFailed:
        return QStringLiteral("an entry could not be written");
    case UnzipArchiveChanged:
        return QStringLiteral("the archive changed while it was being joined");
    case UnzipInternalError:
        return QStringLiteral("internal error of the unzip library");
    // A status with no case here still yields a reason that carries the number, so status N reads
    // "unknown problem (status N)" and can be looked up in unzip32.h.
    default:
        return QStringLiteral("unknown problem (status %1)").arg(status);
    }
}
