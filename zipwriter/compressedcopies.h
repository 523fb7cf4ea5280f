#pragma once

#include "platform/extractionrecord.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <zip.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

struct FileStatus;

// Entries of input archives whose compressed data goes into the archive being written as it
// is, in place of the files they were extracted to. A file qualifies while the record of its
// extraction still holds: the archive has the recorded size and modification time, the file
// the recorded size, modification time and inode, and the entry is deflated, not encrypted,
// and has the recorded size and CRC.
//
// Archives are opened while their entries are written, a bounded number at once: one whose
// entries are all written is closed, and when too many are open the one needed last goes.
// Names sorted across many archives make their entries alternate, so the bound is generous:
// reopening an archive costs a read of its central directory.
class CompressedCopies
{
public:
    // At most maxOpen archives (fewer where the process may open few files) holding at most
    // maxOpenEntries entries together are open at once.
    explicit CompressedCopies(int maxOpen = 256, std::int64_t maxOpenEntries = 100000);
    ~CompressedCopies();
    CompressedCopies(const CompressedCopies &) = delete;
    CompressedCopies &operator=(const CompressedCopies &) = delete;

    // First pass, in entry order: a candidate number when the record and the file (as
    // `file` describes it now) agree, else -1.
    int consider(const ExtractedFile &record, const FileStatus &file);
    // Second pass: reads each archive once and keeps the candidates whose entry agrees.
    void confirm();
    bool confirmed(int candidate) const;

    // A source for libzip that copies the candidate's compressed data; it keeps `copies`
    // alive. `attributes` are reported as the entry's file attributes.
    static zip_source_t *source(const std::shared_ptr<CompressedCopies> &copies, zip_t *archive,
                                int candidate, const zip_file_attributes_t &attributes);

private:
    struct Archive
    {
        QByteArray path;
        std::int64_t size = 0;
        std::int64_t mtimeNs = 0;
        zip_t *open = nullptr;
        std::int64_t entries = 0;
        std::set<int> pending; // confirmed candidates not yet written, in entry order
    };
    struct Candidate
    {
        int archive = -1;
        zip_uint64_t entry = 0;
        std::int64_t size = 0;
        std::uint32_t crc = 0;
        zip_uint64_t compressedSize = 0;
        bool confirmed = false;
    };
    class Reader;

    bool entryAgrees(zip_t *archive, Candidate &candidate) const;
    // The candidate's archive, opened if needed; nullptr with `error` set when it cannot be
    // opened or has changed.
    zip_t *openFor(int candidate, zip_error_t *error);
    void written(int candidate);
    void closeArchive(Archive &archive);

    int m_maxOpen;
    std::int64_t m_maxOpenEntries;
    int m_openCount = 0;
    std::int64_t m_openEntries = 0;
    std::vector<Archive> m_archives;
    QHash<QString, int> m_archiveByPath;
    std::vector<Candidate> m_candidates;
};
