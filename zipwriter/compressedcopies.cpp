#include "zipwriter/compressedcopies.h"

#include "platform/fileio.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr zip_uint64_t NeededStat = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD |
                                    ZIP_STAT_CRC | ZIP_STAT_ENCRYPTION_METHOD;

} // namespace

// One entry's source: opens the archive and libzip's own source of the entry's compressed
// bytes when libzip starts writing the entry, and lets both go when it has finished.
class CompressedCopies::Reader
{
public:
    Reader(std::shared_ptr<CompressedCopies> copies, int candidate,
           const zip_file_attributes_t &attributes)
        : m_copies(std::move(copies)), m_candidate(candidate), m_attributes(attributes)
    {
        zip_error_init(&m_error);
    }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    ~Reader()
    {
        closeInner();
        if (!m_written)
            m_copies->written(m_candidate);
        zip_error_fini(&m_error);
    }

    static zip_int64_t callback(void *state, void *data, zip_uint64_t length,
                                zip_source_cmd_t command)
    {
        auto *reader = static_cast<Reader *>(state);
        switch (command) {
        case ZIP_SOURCE_OPEN:
            return reader->open();
        case ZIP_SOURCE_READ: {
            if (!reader->m_inner)
                return reader->fail(ZIP_ER_INTERNAL);
            const zip_int64_t n = zip_source_read(reader->m_inner, data, length);
            if (n < 0)
                zip_error_set(&reader->m_error,
                              zip_error_code_zip(zip_source_error(reader->m_inner)),
                              zip_error_code_system(zip_source_error(reader->m_inner)));
            return n;
        }
        case ZIP_SOURCE_CLOSE:
            reader->closeInner();
            reader->m_copies->written(reader->m_candidate);
            reader->m_written = true;
            return 0;
        case ZIP_SOURCE_STAT: {
            if (length < sizeof(zip_stat_t))
                return reader->fail(ZIP_ER_INVAL);
            const Candidate &c = reader->m_copies->m_candidates[size_t(reader->m_candidate)];
            auto *st = static_cast<zip_stat_t *>(data);
            zip_stat_init(st);
            st->valid = NeededStat;
            st->size = zip_uint64_t(c.size);
            st->comp_size = c.compressedSize;
            st->comp_method = ZIP_CM_DEFLATE;
            st->crc = c.crc;
            st->encryption_method = ZIP_EM_NONE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_GET_FILE_ATTRIBUTES:
            if (length < sizeof(zip_file_attributes_t))
                return reader->fail(ZIP_ER_INVAL);
            std::memcpy(data, &reader->m_attributes, sizeof(zip_file_attributes_t));
            return sizeof(zip_file_attributes_t);
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&reader->m_error, data, length);
        case ZIP_SOURCE_FREE:
            delete reader;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
        default:
            return reader->fail(ZIP_ER_OPNOTSUPP);
        }
    }

private:
    zip_int64_t fail(int zipError, int systemError = 0)
    {
        zip_error_set(&m_error, zipError, systemError);
        return -1;
    }

    zip_int64_t open()
    {
        if (m_written)
            return fail(ZIP_ER_INTERNAL);
        zip_t *archive = m_copies->openFor(m_candidate, &m_error);
        if (!archive)
            return -1;
        Candidate &c = m_copies->m_candidates[size_t(m_candidate)];
        if (!m_copies->entryAgrees(archive, c))
            return fail(ZIP_ER_CHANGED);
        // libzip's window on the entry's compressed bytes, reported with the entry's method,
        // so the archive being written takes them as they are.
        m_inner = zip_source_zip(archive, archive, c.entry, ZIP_FL_COMPRESSED, 0, -1);
        if (!m_inner) {
            zip_error_set(&m_error, zip_error_code_zip(zip_get_error(archive)),
                          zip_error_code_system(zip_get_error(archive)));
            return -1;
        }
        if (zip_source_open(m_inner) < 0) {
            zip_error_set(&m_error, zip_error_code_zip(zip_source_error(m_inner)),
                          zip_error_code_system(zip_source_error(m_inner)));
            zip_source_free(m_inner);
            m_inner = nullptr;
            return -1;
        }
        return 0;
    }

    void closeInner()
    {
        if (!m_inner)
            return;
        zip_source_close(m_inner);
        zip_source_free(m_inner);
        m_inner = nullptr;
    }

    std::shared_ptr<CompressedCopies> m_copies;
    int m_candidate;
    zip_file_attributes_t m_attributes;
    zip_error_t m_error;
    zip_source_t *m_inner = nullptr;
    bool m_written = false;
};

CompressedCopies::CompressedCopies(int maxOpen, std::int64_t maxOpenEntries)
    : m_maxOpen(std::max(1, maxOpen)), m_maxOpenEntries(maxOpenEntries)
{
    // Leave most descriptors to the rest of the program.
    const int limit = OpenFileLimit();
    if (limit > 0)
        m_maxOpen = std::clamp(limit / 4, 1, m_maxOpen);
}

CompressedCopies::~CompressedCopies()
{
    for (Archive &archive : m_archives)
        closeArchive(archive);
}

int CompressedCopies::consider(const ExtractedFile &record, const FileStatus &file)
{
    // Data with bytes after the end of its stream is not copied: it is deflated again.
    if (!record.soundData || record.encrypted || record.method != ZIP_CM_DEFLATE ||
        record.entryIndex < 0 ||
        record.fileSize != file.size || record.fileMTimeNs != file.modifiedNs ||
        record.fileInode != file.inode)
        return -1;

    auto found = m_archiveByPath.constFind(record.archive);
    if (found == m_archiveByPath.constEnd()) {
        Archive archive;
        archive.path = QFile::encodeName(record.archive);
        FileStatus st;
        if (StatFile(archive.path, st) && st.regular) {
            archive.size = st.size;
            archive.mtimeNs = st.modifiedNs;
        } else {
            archive.size = -1; // gone: nothing of it qualifies
        }
        found = m_archiveByPath.insert(record.archive, int(m_archives.size()));
        m_archives.push_back(std::move(archive));
    }
    const Archive &archive = m_archives[size_t(*found)];
    if (archive.size < 0 || archive.size != record.archiveSize ||
        archive.mtimeNs != record.archiveMTimeNs)
        return -1;

    Candidate candidate;
    candidate.archive = *found;
    candidate.entry = zip_uint64_t(record.entryIndex);
    candidate.size = record.fileSize;
    candidate.crc = record.crc;
    m_candidates.push_back(candidate);
    return int(m_candidates.size()) - 1;
}

void CompressedCopies::confirm()
{
    std::vector<std::vector<int>> byArchive(m_archives.size());
    for (size_t i = 0; i < m_candidates.size(); ++i)
        byArchive[size_t(m_candidates[i].archive)].push_back(int(i));
    for (size_t a = 0; a < m_archives.size(); ++a) {
        if (byArchive[a].empty())
            continue;
        Archive &archive = m_archives[a];
        zip_t *zip = zip_open(archive.path.constData(), ZIP_RDONLY, nullptr);
        if (!zip)
            continue;
        FileStatus st;
        const bool unchanged = StatFile(archive.path, st) && st.size == archive.size &&
                               st.modifiedNs == archive.mtimeNs;
        for (int i : byArchive[a]) {
            Candidate &candidate = m_candidates[size_t(i)];
            candidate.confirmed = unchanged && entryAgrees(zip, candidate);
            if (candidate.confirmed)
                archive.pending.insert(i);
        }
        // Archives come in the order they are first needed: keep the first few open for
        // the writing.
        const std::int64_t entries = zip_get_num_entries(zip, 0);
        if (!archive.pending.empty() && m_openCount < m_maxOpen &&
            m_openEntries + entries <= m_maxOpenEntries) {
            archive.open = zip;
            archive.entries = entries;
            ++m_openCount;
            m_openEntries += entries;
        } else {
            zip_discard(zip);
        }
    }
}

bool CompressedCopies::confirmed(int candidate) const
{
    return candidate >= 0 && m_candidates[size_t(candidate)].confirmed;
}

zip_source_t *CompressedCopies::source(const std::shared_ptr<CompressedCopies> &copies,
                                       zip_t *archive, int candidate,
                                       const zip_file_attributes_t &attributes)
{
    auto *reader = new Reader(copies, candidate, attributes);
    zip_source_t *source = zip_source_function(archive, &Reader::callback, reader);
    if (!source)
        delete reader;
    return source;
}

bool CompressedCopies::entryAgrees(zip_t *archive, Candidate &candidate) const
{
    zip_stat_t st;
    if (zip_stat_index(archive, candidate.entry, 0, &st) != 0 ||
        (st.valid & NeededStat) != NeededStat || st.comp_method != ZIP_CM_DEFLATE ||
        st.encryption_method != ZIP_EM_NONE || std::int64_t(st.size) != candidate.size ||
        st.crc != candidate.crc)
        return false;
    candidate.compressedSize = st.comp_size;
    return true;
}

zip_t *CompressedCopies::openFor(int candidate, zip_error_t *error)
{
    Archive &wanted = m_archives[size_t(m_candidates[size_t(candidate)].archive)];
    if (wanted.open)
        return wanted.open;

    FileStatus st;
    if (!StatFile(wanted.path, st) || st.size != wanted.size || st.modifiedNs != wanted.mtimeNs) {
        zip_error_set(error, ZIP_ER_CHANGED, 0);
        return nullptr;
    }
    int code = 0;
    wanted.open = zip_open(wanted.path.constData(), ZIP_RDONLY, &code);
    if (!wanted.open) {
        zip_error_set(error, code, errno);
        return nullptr;
    }
    wanted.entries = zip_get_num_entries(wanted.open, 0);
    ++m_openCount;
    m_openEntries += wanted.entries;

    // Too many open: close the one whose next entry comes last.
    while (m_openCount > m_maxOpen || (m_openEntries > m_maxOpenEntries && m_openCount > 1)) {
        Archive *last = nullptr;
        for (Archive &archive : m_archives) {
            if (!archive.open || &archive == &wanted)
                continue;
            if (!last || archive.pending.empty() ||
                (!last->pending.empty() && *archive.pending.begin() > *last->pending.begin()))
                last = &archive;
            if (last->pending.empty())
                break;
        }
        if (!last)
            break;
        closeArchive(*last);
    }
    return wanted.open;
}

void CompressedCopies::written(int candidate)
{
    Archive &archive = m_archives[size_t(m_candidates[size_t(candidate)].archive)];
    archive.pending.erase(candidate);
    if (archive.pending.empty())
        closeArchive(archive);
}

void CompressedCopies::closeArchive(Archive &archive)
{
    if (!archive.open)
        return;
    zip_discard(archive.open);
    archive.open = nullptr;
    --m_openCount;
    m_openEntries -= archive.entries;
    archive.entries = 0;
}
