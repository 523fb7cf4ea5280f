#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

// What one archive entry produced in the scratch folder during a run, so that the writer can
// copy the entry's compressed data as it is instead of compressing the file again. It may
// only do so while both the archive and the file are exactly as they were recorded.
struct ExtractedFile
{
    QString file;    // the file written (full path)
    QString archive; // the archive it came from (full path)
    std::int64_t entryIndex = -1;
    std::int64_t archiveSize = -1;
    std::int64_t archiveMTimeNs = 0; // modification time, nanoseconds since the epoch
    std::int64_t fileSize = -1;
    std::int64_t fileMTimeNs = 0;
    std::uint64_t fileInode = 0;
    std::uint32_t crc = 0;
    std::int32_t method = 0; // the entry's compression method, as zip stores it
    bool encrypted = false;
    // Where the entry's stored data lies in the archive (-1: not told), and whether it is one
    // whole stream ending exactly there: only then may a copy of it stand for the file.
    std::int64_t dataOffset = -1;
    std::int64_t compressedSize = -1;
    bool soundData = false;
};

// The files one run extracted, by file path; a later extraction to the same path replaces
// the earlier record (the later archive wins, as on disk). It also keeps which archive of the
// run wrote each path last, by the archive's place in the run's list, so that files one
// archive wrote over another's can be told.
class ExtractionRecord
{
public:
    // Files recorded from here on were written by the archive at this place of the list.
    void beginArchive(int place) { m_place = place; }
    void record(const ExtractedFile &file)
    {
        written(file.file);
        m_files.insert(file.file, file);
    }
    // The file was written, but it does not hold an entry's data as stored.
    void forget(const QString &file)
    {
        written(file);
        m_files.remove(file);
    }
    std::optional<ExtractedFile> lookup(const QString &file) const
    {
        const auto it = m_files.constFind(file);
        return it == m_files.constEnd() ? std::nullopt : std::optional<ExtractedFile>(*it);
    }
    int size() const { return int(m_files.size()); }

    // Every file written, a file written twice counted twice.
    int filesWritten() const { return m_written; }
    struct Replaced
    {
        QString file;
        int place = 0; // the archive whose copy is there now
    };
    // Each file that an archive wrote over a file of an earlier one, once, in the order the
    // first replacement happened.
    QList<Replaced> replacedFiles() const
    {
        QList<Replaced> result;
        for (const QString &file : m_replacedOrder)
            result.append({file, m_writer.value(file)});
        return result;
    }

private:
    void written(const QString &file)
    {
        ++m_written;
        const auto earlier = m_writer.constFind(file);
        if (earlier != m_writer.constEnd() && *earlier != m_place && !m_replaced.contains(file)) {
            m_replaced.insert(file);
            m_replacedOrder.append(file);
        }
        m_writer.insert(file, m_place);
    }

    QHash<QString, ExtractedFile> m_files;
    QHash<QString, int> m_writer;
    QSet<QString> m_replaced;
    QStringList m_replacedOrder;
    int m_place = 0;
    int m_written = 0;
};
