/*
 * Counts every library line about one archive but keeps only a bounded copy: the first KeptLines
 * lines, then up to KeptArchiveLines more that begin "<archive>: ".
 */
#include "join/librarymessages.h"

#include <QCoreApplication>

LibraryMessages::LibraryMessages(const QString &archive)
    : m_aboutArchive(archive + QStringLiteral(": "))
{}

void LibraryMessages::add(const QString &line)
{
    ++m_count;
    if (m_kept.size() < KeptLines) {
        m_kept << line;
    } else if (m_archiveLinesPastLimit < KeptArchiveLines && line.startsWith(m_aboutArchive)) {
        m_kept << line;
        ++m_archiveLinesPastLimit;
    }
}

QStringList LibraryMessages::kept() const
{
    if (leftOut() == 0)
        return m_kept;
    QStringList lines = m_kept;
    // With 150 lines of which 103 were kept, the added line says 47 more.
    lines << QCoreApplication::translate("JoinRun", "and %1 more lines from the unzip library")
                 .arg(leftOut());
    return lines;
}
