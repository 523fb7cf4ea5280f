/*
 * Turns each failed outcome of CopyFileOver into a Failure whose text names the file concerned:
 * the source when reading failed, the destination otherwise. A successful copy returns quietly.
 */
#include "appcore/filecopy.h"

#include "appcore/guard.h"
#include "platform/fileio.h"

void CopyFileReplacing(const QString &from, const QString &to, bool mayMoveFrom)
{
    const CopyOutcome outcome = CopyFileOver(from, to, mayMoveFrom);
    switch (outcome.result) {
    case CopyOutcome::Copied:
        return;
    case CopyOutcome::ReadOnly:
        throw Failure(QStringLiteral("Cannot write \"%1\": the file is read-only, and was left "
                                     "as it is.")
                          .arg(to));
    case CopyOutcome::NotWritable:
        throw Failure(QStringLiteral("Cannot write \"%1\": %2; the file was left as it is.")
                          .arg(to, outcome.error.text()));
    case CopyOutcome::ReadFailed:
        throw Failure(QStringLiteral("Cannot read \"%1\": %2").arg(from, outcome.error.text()));
    case CopyOutcome::WriteFailed:
        // A write failure falls through to the throw below the switch, as would any result the
        // switch does not list.
        break;
    }
    throw Failure(QStringLiteral("Cannot write \"%1\": %2").arg(to, outcome.error.text()));
}
