#pragma once

#include <QString>
#include <QStringList>

// What the unzip library said about one archive, within bounds: a hostile archive of millions
// of lost entries says millions of lines, and a run that kept them all would run out of
// memory. Every line is handed on as it comes (JoinHost::libraryMessage); this keeps the
// first KeptLines, the lines about the archive as a whole up to KeptArchiveLines more (the
// archive's problem is told in the library's words from them), and how many it left out.
class LibraryMessages
{
public:
    static constexpr int KeptLines = 100;
    static constexpr int KeptArchiveLines = 10;

    explicit LibraryMessages(const QString &archive);

    void add(const QString &line);
    // The lines kept in the order they came, and when some were left out a last line that
    // says how many.
    QStringList kept() const;
    qint64 count() const { return m_count; }
    qint64 leftOut() const { return m_count - m_kept.size(); }

private:
    QString m_aboutArchive; // "<archive>: ", how a line about the whole archive begins
    QStringList m_kept;
    int m_archiveLinesPastLimit = 0;
    qint64 m_count = 0;
};
