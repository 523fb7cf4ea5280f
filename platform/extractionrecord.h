#pragma once

#include <QHash>
#include <QString>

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
// the earlier record (the later archive wins, as on disk).
class ExtractionRecord
{
public:
    void record(const ExtractedFile &file) { m_files.insert(file.file, file); }
    void forget(const QString &file) { m_files.remove(file); }
    std::optional<ExtractedFile> lookup(const QString &file) const
    {
        const auto it = m_files.constFind(file);
        return it == m_files.constEnd() ? std::nullopt : std::optional<ExtractedFile>(*it);
    }
    int size() const { return int(m_files.size()); }

private:
    QHash<QString, ExtractedFile> m_files;
};
