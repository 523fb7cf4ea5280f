#include "archivemap.h"

#include "entryname.h"
#include "unzip/unzip32.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {
const uint32_t LocalSignature = 0x04034b50;
const uint32_t CentralSignature = 0x02014b50;
const uint32_t EndSignature = 0x06054b50;
const uint32_t Zip64EndSignature = 0x06064b50;
const uint32_t Zip64LocatorSignature = 0x07064b50;
const size_t EndRecordSize = 22;
const size_t Zip64EndSize = 56;
const size_t LocatorSize = 20;
const size_t CentralRecordSize = 46;
const size_t LocalHeaderSize = 30;
const size_t MaxCommentSize = 0xFFFF;

uint16_t get16(const unsigned char *p)
{
    return uint16_t(p[0] | (p[1] << 8));
}
uint32_t get32(const unsigned char *p)
{
    return uint32_t(get16(p)) | (uint32_t(get16(p + 2)) << 16);
}
uint64_t get64(const unsigned char *p)
{
    return uint64_t(get32(p)) | (uint64_t(get32(p + 4)) << 32);
}

bool signatureAt(const ArchiveFile &file, uint64_t offset, uint32_t signature)
{
    unsigned char bytes[4];
    return file.read(offset, bytes, 4) && get32(bytes) == signature;
}

struct Directory
{
    uint64_t start = 0; // where the first record really is
    uint64_t end = 0;   // where the records must stop: the end records begin here
    uint64_t prefix = 0;
    bool empty = false;
    uint64_t count = 0; // the entries and the directory size the end record states
    uint64_t size = 0;
    bool zip64 = false; // stated by a zip64 end record: the count did not wrap
};

// Where an end record's directory really lies: at the offset it states, or, in an archive
// with data in front of it, that much further on, right before the end records.
bool placeDirectory(const ArchiveFile &file, uint64_t count, uint64_t size, uint64_t offset,
                    uint64_t end, Directory &dir)
{
    dir.end = end;
    dir.count = count;
    dir.size = size;
    if (count == 0 && size == 0) {
        dir.start = end;
        dir.empty = true;
        return true;
    }
    if (offset <= end && size <= end - offset && signatureAt(file, offset, CentralSignature)) {
        dir.start = offset;
        return true;
    }
    if (size <= end && end - size > offset && signatureAt(file, end - size, CentralSignature)) {
        dir.start = end - size;
        dir.prefix = dir.start - offset;
        return true;
    }
    return false;
}

// The end record nearest the end of the file whose directory checks out. One that describes
// an empty archive counts only when no other does: the comment may hold such bytes.
MapResult findDirectory(const ArchiveFile &file, Directory &dir, std::string &detail)
{
    const uint64_t tail = std::min<uint64_t>(file.size(), EndRecordSize + MaxCommentSize);
    std::vector<unsigned char> buffer(tail);
    const uint64_t tailStart = file.size() - tail;
    if (tail < EndRecordSize || !file.read(tailStart, buffer.data(), tail)) {
        detail = "no end of central directory record";
        return MapResult::NotAnArchive;
    }
    bool sawEndRecord = false;
    bool haveEmpty = false;
    Directory empty;
    for (size_t at = tail - EndRecordSize + 1; at-- > 0;) {
        const unsigned char *p = buffer.data() + at;
        if (get32(p) != EndSignature)
            continue;
        sawEndRecord = true;
        const uint64_t endPos = tailStart + at;
        Directory found;
        bool placed = false;
        unsigned char locator[LocatorSize];
        if (endPos >= LocatorSize && file.read(endPos - LocatorSize, locator, LocatorSize) &&
            get32(locator) == Zip64LocatorSignature) {
            // The zip64 end record where the locator says, or right before the locator.
            const uint64_t stated = get64(locator + 8);
            const uint64_t adjacent =
                endPos >= LocatorSize + Zip64EndSize ? endPos - LocatorSize - Zip64EndSize : stated;
            for (const uint64_t at64 : {stated, adjacent}) {
                unsigned char end64[Zip64EndSize];
                if (placed || at64 > endPos - LocatorSize ||
                    !file.read(at64, end64, sizeof end64) || get32(end64) != Zip64EndSignature)
                    continue;
                placed = placeDirectory(file, get64(end64 + 32), get64(end64 + 40),
                                        get64(end64 + 48), at64, found);
                found.zip64 = placed;
            }
        }
        if (!placed)
            placed =
                placeDirectory(file, get16(p + 10), get32(p + 12), get32(p + 16), endPos, found);
        if (!placed)
            continue;
        if (!found.empty) {
            dir = found;
            return MapResult::Ok;
        }
        if (!haveEmpty) {
            haveEmpty = true;
            empty = found;
        }
    }
    if (haveEmpty) {
        dir = empty;
        return MapResult::Ok;
    }
    if (sawEndRecord) {
        detail = "the central directory lies outside the file";
        return MapResult::Damaged;
    }
    detail = "no end of central directory record";
    return MapResult::NotAnArchive;
}

void setProblem(CentralEntry &entry, int status, const std::string &reason)
{
    if (entry.problemStatus == 0) {
        entry.problemStatus = status;
        entry.problem = reason;
    }
}

// The extra fields of a central record. Reading stops quietly where what is left cannot be a
// field (padding, or a field cut short): what came before still counts.
void readExtraFields(const unsigned char *extra, size_t length, CentralEntry &entry,
                     std::string &unicodePath, bool &haveUnicodePath)
{
    bool needUncompressed = entry.uncompressedSize == 0xFFFFFFFFu;
    bool needCompressed = entry.compressedSize == 0xFFFFFFFFu;
    bool needOffset = entry.localHeaderOffset == 0xFFFFFFFFu;
    size_t at = 0;
    while (at + 4 <= length) {
        const uint16_t id = get16(extra + at);
        const size_t size = get16(extra + at + 2);
        if (at + 4 + size > length)
            break;
        const unsigned char *p = extra + at + 4;
        switch (id) {
        case 0x0001: { // zip64: only the fields that the record leaves at their maximum
            size_t left = size;
            auto take = [&](bool &needed, uint64_t &field) {
                if (!needed || left < 8)
                    return;
                field = get64(p);
                p += 8;
                left -= 8;
                needed = false;
            };
            take(needUncompressed, entry.uncompressedSize);
            take(needCompressed, entry.compressedSize);
            take(needOffset, entry.localHeaderOffset);
            break;
        }
        case 0x5455: // extended timestamp: flags, then the modification time when bit 0 says
            if (size >= 5 && (p[0] & 1)) {
                entry.hasUnixTime = true;
                entry.unixTime = int32_t(get32(p + 1));
            }
            break;
        case 0x7075: // Unicode Path: version 1, the CRC of the header name, the UTF-8 name
            if (size >= 5 && p[0] == 1 &&
                get32(p + 1) ==
                    uint32_t(crc32(0, reinterpret_cast<const Bytef *>(entry.rawName.data()),
                                   uInt(entry.rawName.size())))) {
                unicodePath.assign(reinterpret_cast<const char *>(p + 5), size - 5);
                haveUnicodePath = true;
            }
            break;
        case 0x9901: // WinZip AES: vendor version, vendor, strength, the real method
            if (size >= 7) {
                entry.aesVendorVersion = get16(p);
                entry.aesMethod = get16(p + 5);
            }
            break;
        default:
            break;
        }
        at += 4 + size;
    }
    if (needUncompressed || needCompressed || needOffset)
        setProblem(entry, UnzipArchiveDamaged, "damaged zip64 extra field");
}

// One central record, whose `length` bytes are all at `p`: the entry it describes.
void parseRecord(const unsigned char *p, CentralEntry &e)
{
    const size_t nameLength = get16(p + 28);
    const size_t extraLength = get16(p + 30);
    e = CentralEntry();
    e.versionMadeBy = get16(p + 4);
    e.flags = get16(p + 8);
    e.method = get16(p + 10);
    e.dosTime = get16(p + 12);
    e.dosDate = get16(p + 14);
    e.crc = get32(p + 16);
    e.compressedSize = get32(p + 20);
    e.uncompressedSize = get32(p + 24);
    e.internalAttributes = get16(p + 36);
    e.externalAttributes = get32(p + 38);
    e.localHeaderOffset = get32(p + 42);
    e.rawName.assign(reinterpret_cast<const char *>(p + CentralRecordSize), nameLength);
    std::string unicodePath;
    bool haveUnicodePath = false;
    readExtraFields(p + CentralRecordSize + nameLength, extraLength, e, unicodePath,
                    haveUnicodePath);
    e.name = DecodeEntryName(e.rawName, (e.flags & 0x800) != 0,
                             haveUnicodePath ? &unicodePath : nullptr);
    if (e.name.find('\0') != std::string::npos) {
        setProblem(e, UnzipUnsafeName, "the name holds a NUL byte, not extracted");
        // Shown, never used: a NUL would cut the name short in every text it goes into.
        std::string shown;
        for (const char c : e.name)
            shown += c == '\0' ? std::string("\\0") : std::string(1, c);
        e.name = shown;
    }
}

// Where each entry's data starts, from its local header; the entry is marked when that
// cannot be told.
void placeData(const ArchiveFile &file, uint64_t prefix, CentralEntry &e)
{
    if (e.problemStatus != 0)
        return;
    unsigned char local[LocalHeaderSize];
    const uint64_t header = e.localHeaderOffset + prefix;
    if (header < e.localHeaderOffset || !file.read(header, local, sizeof local) ||
        get32(local) != LocalSignature) {
        setProblem(e, UnzipDataDamaged, "damaged data (its local header is missing)");
        return;
    }
    const size_t nameLength = get16(local + 26);
    const uint64_t dataStart = header + LocalHeaderSize + nameLength + get16(local + 28);
    if (dataStart > file.size() || e.compressedSize > file.size() - dataStart) {
        setProblem(e, UnzipDataDamaged, "damaged data (it runs past the end of the file)");
        return;
    }
    e.localHeaderOffset = header;
    e.dataOffset = dataStart;
    std::string localName(nameLength, '\0');
    e.localHeaderDiffers = get16(local + 8) != e.method ||
                           !file.read(header + LocalHeaderSize, localName.data(), nameLength) ||
                           localName != e.rawName;
}
} // namespace

ArchiveFile::~ArchiveFile()
{
#ifdef _WIN32
    if (m_stream)
        std::fclose(m_stream);
#else
    if (m_fd >= 0)
        ::close(m_fd);
#endif
}

MapResult ArchiveFile::open(const std::string &path, std::string &detail)
{
#ifdef _WIN32
    std::error_code ec;
    const fs::path p = fs::u8path(path);
    if (!fs::is_regular_file(p, ec)) {
        detail = ec ? "cannot be read" : "not a regular file";
        return MapResult::Unreadable;
    }
    struct _stat64 info;
    m_stream = _wfopen(p.c_str(), L"rb");
    if (!m_stream || _fstat64(_fileno(m_stream), &info) != 0) {
        detail = "cannot be read";
        return MapResult::Unreadable;
    }
    m_size = uint64_t(info.st_size);
    m_modifiedNs = int64_t(info.st_mtime) * 1000000000;
#else
    // Without blocking: opening a pipe to read would wait for a writer.
    m_fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    if (m_fd < 0 || ::fstat(m_fd, &info) != 0) {
        detail = "cannot be read";
        return MapResult::Unreadable;
    }
    if (!S_ISREG(info.st_mode)) {
        detail = "not a regular file";
        return MapResult::Unreadable;
    }
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
    m_size = uint64_t(info.st_size);
    m_modifiedNs = int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
#endif
    return MapResult::Ok;
}

bool ArchiveFile::read(uint64_t offset, void *into, size_t length) const
{
    constexpr size_t SmallRead = 64 * 1024;
    constexpr size_t WindowSize = 256 * 1024;
    if (offset > m_size || length > m_size - offset)
        return false;
    if (length == 0) // an empty directory: there may be nothing to copy into
        return true;
    if (length > SmallRead)
        return readDirect(offset, into, length);
    if (offset < m_windowStart || offset + length > m_windowStart + m_windowLength) {
        m_window.resize(WindowSize);
        const size_t want = size_t(std::min<uint64_t>(WindowSize, m_size - offset));
        m_windowLength = 0;
        if (!readDirect(offset, m_window.data(), want))
            return false;
        m_windowStart = offset;
        m_windowLength = want;
    }
    std::memcpy(into, m_window.data() + (offset - m_windowStart), length);
    return true;
}

bool ArchiveFile::readAround(uint64_t offset, void *into, size_t length) const
{
    if (offset > m_size || length > m_size - offset)
        return false;
    return length == 0 || readDirect(offset, into, length);
}

bool ArchiveFile::readDirect(uint64_t offset, void *into, size_t length) const
{
#ifdef _WIN32
    return _fseeki64(m_stream, int64_t(offset), SEEK_SET) == 0 &&
           std::fread(into, 1, length, m_stream) == length;
#else
    char *at = static_cast<char *>(into);
    while (length > 0) {
        const ssize_t n = ::pread(m_fd, at, length, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        offset += uint64_t(n);
        length -= size_t(n);
    }
    return true;
#endif
}

int ArchiveFile::duplicateDescriptor() const
{
#ifdef _WIN32
    return -1;
#else
    return m_fd < 0 ? -1 : ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
#endif
}

const unsigned char *CentralEntries::bytesAt(uint64_t offset, size_t length) const
{
    constexpr size_t WindowSize = 256 * 1024;
    if (offset > m_end || length > m_end - offset)
        return nullptr;
    if (offset >= m_windowStart && offset + length <= m_windowStart + m_window.size())
        return m_window.data() + (offset - m_windowStart);
    const size_t want = size_t(std::min<uint64_t>(std::max(length, WindowSize), m_end - offset));
    m_window.resize(want);
    if (!m_file->readAround(offset, m_window.data(), want)) {
        m_window.clear();
        return nullptr;
    }
    m_windowStart = offset;
    return m_window.data();
}

bool CentralEntries::readRecord(uint64_t offset, CentralEntry &entry, uint64_t &length) const
{
    const unsigned char *p = bytesAt(offset, CentralRecordSize);
    if (!p || get32(p) != CentralSignature)
        return false;
    length = CentralRecordSize + uint64_t(get16(p + 28)) + get16(p + 30) + get16(p + 32);
    p = bytesAt(offset, size_t(length));
    if (!p)
        return false;
    parseRecord(p, entry);
    placeData(*m_file, m_prefix, entry);
    return true;
}

CentralEntry CentralEntries::operator[](size_t index) const
{
    if (index != m_cachedIndex) {
        m_cachedIndex = SIZE_MAX;
        uint64_t length = 0;
        if (!readRecord(m_records.at(index), m_cached, length)) {
            m_cached = CentralEntry();
            setProblem(m_cached, UnzipDataDamaged,
                       "damaged data (its central record changed while it was read)");
        }
        m_cachedIndex = index;
    }
    return m_cached;
}

namespace {
// Where an entry's bytes lie: from its local header to the end of its data.
struct Span
{
    uint64_t start, end;
};

// Two entries that share bytes make a bomb of a small file: the archive is refused whole, as
// soon as the second of them is read where the order of the records allows it. Spans that
// follow one another are checked against the one before; any other against those (by a
// binary search), and against each other once the directory is read.
class OverlapCheck
{
public:
    // False when `span` shares bytes with one seen before; `other` is then that one's start.
    bool add(const Span &span, uint64_t &other)
    {
        if (m_spans.size() == m_ordered) {
            if (m_spans.empty() || span.start >= m_spans.back().end) {
                m_spans.push_back(span);
                ++m_ordered;
                return true;
            }
        }
        // The ordered spans end in order too: the first that ends after this one starts.
        const auto it = std::upper_bound(
            m_spans.begin(), m_spans.begin() + std::ptrdiff_t(m_ordered), span.start,
            [](uint64_t start, const Span &s) { return start < s.end; });
        if (it != m_spans.begin() + std::ptrdiff_t(m_ordered) && it->start < span.end) {
            other = it->start;
            return false;
        }
        m_spans.push_back(span);
        return true;
    }
    // After the last record: the spans out of order, against each other.
    bool finish(uint64_t &first, uint64_t &second)
    {
        if (m_spans.size() == m_ordered)
            return true;
        std::sort(m_spans.begin(), m_spans.end(),
                  [](const Span &a, const Span &b) { return a.start < b.start; });
        for (size_t i = 1; i < m_spans.size(); ++i) {
            if (m_spans[i].start < m_spans[i - 1].end) {
                first = m_spans[i - 1].start;
                second = m_spans[i].start;
                return false;
            }
        }
        return true;
    }

private:
    std::vector<Span> m_spans;
    size_t m_ordered = 0; // the first spans, each after the one before
};

std::string entryNameAt(const CentralEntries &entries, uint64_t localHeader)
{
    for (size_t i = 0; i < entries.size(); ++i) {
        const CentralEntry e = entries[i];
        if (e.problemStatus == 0 && e.localHeaderOffset == localHeader)
            return e.name;
    }
    return std::string();
}

std::string plural(uint64_t count, const char *one, const char *many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}
} // namespace

// How the directory is read, and when it counts as damaged.
//
// The end record states where the directory starts, how long it is and how many entries it
// holds. Neither the size nor the count is trusted alone: a count wraps at 65,536 without
// zip64, and writers get both wrong. The records are read one after the other from the
// start; each must begin with its signature and lie whole before the end records.
//
// The records must fill the directory. Reading may stop before the end records only where
// what the end record states is met there: the stated size reached exactly, or as many
// records read as it counts (modulo 65,536 without zip64). Anything else after the last
// record (a damaged signature, a record cut short or of a wrong length) breaks the chain:
// the entries behind the break cannot be found. The entries read before it are extracted,
// and the archive is reported as damaged, with how many entries the end record promised
// and how many were read, so that the loss is never silent. A directory whose very first
// record is unreadable gives nothing to extract: the archive is refused as damaged.
//
// Only where each record lies is kept (eight bytes a record); the records are read in
// pieces through a window, never the whole directory at once.
MapResult ReadArchiveMap(const ArchiveFile &file, ArchiveMap &map, std::string &detail)
{
    map = ArchiveMap();
    Directory dir;
    const MapResult found = findDirectory(file, dir, detail);
    if (found != MapResult::Ok)
        return found;
    map.prefix = dir.prefix;
    map.promised = dir.count;
    CentralEntries &entries = map.entries;
    entries.m_file = &file;
    entries.m_end = dir.end;
    entries.m_prefix = dir.prefix;

    OverlapCheck overlaps;
    CentralEntry e;
    uint64_t at = dir.start;
    uint64_t length = 0;
    while (at < dir.end && entries.readRecord(at, e, length)) {
        entries.m_records.push_back(at);
        at += length;
        if (e.problemStatus != 0)
            continue;
        uint64_t other = 0;
        if (!overlaps.add({e.localHeaderOffset, e.dataOffset + e.compressedSize}, other)) {
            detail =
                "entries \"" + entryNameAt(entries, other) + "\" and \"" + e.name + "\" overlap";
            return MapResult::Overlapping;
        }
    }
    uint64_t first = 0, second = 0;
    if (!overlaps.finish(first, second)) {
        detail = "entries \"" + entryNameAt(entries, first) + "\" and \"" +
                 entryNameAt(entries, second) + "\" overlap";
        return MapResult::Overlapping;
    }

    const uint64_t read = entries.size();
    const std::string promises = "its end record promises " + plural(dir.count, "entry", "entries");
    if (read == 0 && !dir.empty) {
        detail = "damaged central directory record (" + promises + ", none can be read)";
        return MapResult::Damaged;
    }
    const bool filled = at == dir.end || at - dir.start == dir.size ||
                        (dir.zip64 ? read == dir.count : (read & 0xFFFF) == dir.count);
    if (filled)
        return MapResult::Ok;
    map.brokenOff = true;
    map.damage = "the central directory breaks off at byte " + std::to_string(at) + ", after ";
    if (dir.count > read)
        map.damage += std::to_string(read) + " of the " + plural(dir.count, "entry", "entries") +
                      " its end record promises; " +
                      plural(dir.count - read, "entry is", "entries are") + " lost";
    else
        map.damage += plural(read, "entry", "entries") + ", short of its end at byte " +
                      std::to_string(dir.end) + " (" + promises +
                      "); the entries after the break are lost";
    return MapResult::Ok;
}

int64_t EntryModificationTime(const CentralEntry &entry)
{
    if (entry.hasUnixTime)
        return entry.unixTime;
    std::tm tm{};
    if (entry.dosDate == 0) { // no date: the earliest the format can say
        tm.tm_year = 80;
        tm.tm_mday = 1;
    } else {
        tm.tm_year = 80 + (entry.dosDate >> 9);
        tm.tm_mon = ((entry.dosDate >> 5) & 15) - 1;
        tm.tm_mday = entry.dosDate & 31;
        tm.tm_hour = entry.dosTime >> 11;
        tm.tm_min = (entry.dosTime >> 5) & 63;
        tm.tm_sec = (entry.dosTime & 31) * 2;
    }
    // The system decides whether daylight saving applied; a time in the hour skipped in
    // spring is taken as the wall clock then read, an hour on.
    tm.tm_isdst = -1;
    return int64_t(std::mktime(&tm));
}
