#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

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
    // The archive file's identity when it was unpacked: a copy is read only from the same
    // file, unchanged since (the change time moves at every write and cannot be set back).
    // All 0 where the extraction did not tell them.
    std::uint64_t archiveDevice = 0;
    std::uint64_t archiveInode = 0;
    std::int64_t archiveCTimeNs = 0;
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
    std::uint32_t fileMode = 0; // the permission bits the file got (0: not told)
};

// The files one run extracted, by file path; a later extraction to the same path replaces
// the earlier record (the later archive wins, as on disk). It also keeps which archive of the
// run wrote each path last, by the archive's place in the run's list, so that files one
// archive wrote over another's can be told.
//
// A run may write millions of files, so a file costs a few dozen bytes here: its folder is
// kept once for all the files in it, its name once, the archive once for all its entries,
// and only what a copy of the entry's data needs.
class ExtractionRecord
{
public:
    ExtractionRecord();
    ~ExtractionRecord();
    ExtractionRecord(const ExtractionRecord &) = delete;
    ExtractionRecord &operator=(const ExtractionRecord &) = delete;

    // Files recorded from here on were written by the archive at this place of the list.
    void beginArchive(int place) { m_place = place; }
    void record(const ExtractedFile &file);
    // The file was written, but it does not hold an entry's data as stored.
    void forget(const QString &file);
    // The entry was read and checked but not written, since a later archive's copy was to
    // take its place: it counts as written, and stays pending until a later file is written
    // there (or it is written itself, restoring).
    void checked(const ExtractedFile &file);
    struct Pending
    {
        QString file;
        QString archive;
        int place = 0;
        std::int64_t entryIndex = -1;
    };
    // The files whose last copy was only checked: nothing took their place after all.
    QList<Pending> pendingFiles() const;
    int pendingCount() const;
    // The same, each with what the check said of its entry (the file's size, time and mode
    // as writing it would have given them) and the place of its archive in the list.
    void
    forEachPending(const std::function<void(const ExtractedFile &file, int place)> &each) const;
    // While restoring, files recorded are not counted again as written or replaced: they
    // were counted when they were checked.
    void setRestoring(bool restoring) { m_restoring = restoring; }
    // Every path on record, with the folder it lies in and its name: the files written, and
    // the places of checked entries (where an earlier archive's file may lie).
    void forEachFile(const std::function<void(const QString &folder, const QString &name)> &each)
        const;
    // Entries checked and not written, restored ones included.
    int checkedCount() const { return m_checkedCount; }
    // What was recorded of the file.
    std::optional<ExtractedFile> lookup(const QString &file) const;
    int size() const { return m_recorded; }
    // Forgets everything, and gives back the memory it took.
    void clear();

    // Every file written, a file written twice counted twice.
    int filesWritten() const { return m_written; }
    struct Replaced
    {
        QString file;
        int place = 0; // the archive whose copy is there now
    };
    // Each file that an archive wrote over a file of an earlier one, once, in the order the
    // first replacement happened.
    QList<Replaced> replacedFiles() const;
    // How often an archive wrote over a file of an earlier one: a name that three archives
    // hold counts twice.
    int replacements() const { return m_replacements; }

private:
    struct File;
    struct Archive
    {
        QString path;
        std::int64_t size = -1;
        std::int64_t modifiedNs = 0;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t changedNs = 0;
    };

    // Counts a write of the file and notes a later archive writing over an earlier one's.
    File &written(const QString &path);
    File &renewed(const QString &path);
    // The file's slot, made when `create`; -1 when there is none.
    std::int64_t find(const QString &path, bool create);
    std::int64_t find(const QString &path) const;
    QString pathOf(const File &file) const;
    ExtractedFile extractedFile(const File &file) const;
    std::uint32_t folderOf(const QString &folder);
    std::int32_t archiveOf(const ExtractedFile &file);
    File &slot(std::uint32_t index);
    const File &slot(std::uint32_t index) const;
    std::uint64_t store(const QByteArray &bytes);
    const char *bytesAt(std::uint64_t at) const;
    static std::size_t hashOf(std::uint32_t folder, const char *name, std::size_t length);
    void grow();

    std::vector<std::unique_ptr<File[]>> m_files;
    std::uint32_t m_count = 0;
    std::vector<std::uint32_t> m_table; // open addressing: file index + 1, 0 empty
    std::vector<std::unique_ptr<char[]>> m_bytes;
    std::size_t m_bytesUsed = 0; // in the last block
    QStringList m_folders;
    std::vector<Archive> m_archives;
    std::vector<std::uint32_t> m_replacedOrder;
    int m_place = 0;
    int m_written = 0;
    int m_replacements = 0;
    int m_recorded = 0;
    bool m_restoring = false;
    int m_checkedCount = 0;
};
