#include "archivemap.h"

#include "unzip/unzip32.h"
#include "zipformat/dostime.h"
#include "zipformat/extrafields.h"
#include "zipformat/names.h"
#include "zipformat/records.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {
void setProblem(CentralEntry &entry, int status, const std::string &reason)
{
    if (entry.problemStatus == 0) {
        entry.problemStatus = status;
        entry.problem = reason;
    }
}

// One central record, whose bytes are all at `p`: the entry it describes.
void parseRecord(const unsigned char *p, CentralEntry &e)
{
    zipformat::CentralFixed r;
    zipformat::ReadCentralFixed(p, r);
    e = CentralEntry();
    e.versionMadeBy = r.versionMadeBy;
    e.flags = r.flags;
    e.method = r.method;
    e.dosTime = r.dosTime;
    e.dosDate = r.dosDate;
    e.crc = r.crc;
    e.compressedSize = r.compressedSize;
    e.uncompressedSize = r.size;
    e.internalAttributes = r.internalAttributes;
    e.externalAttributes = r.externalAttributes;
    e.localHeaderOffset = r.localOffset;
    const unsigned char *name = p + zipformat::CentralHeaderSize;
    e.rawName.assign(reinterpret_cast<const char *>(name), r.nameLength);
    zipformat::ExtraFields extra;
    zipformat::ReadExtraFields(name + r.nameLength, r.extraLength, e.rawName, e.uncompressedSize,
                               e.compressedSize, e.localHeaderOffset, extra);
    e.hasUnixTime = extra.hasUnixTime;
    e.unixTime = extra.unixTime;
    e.aesVendorVersion = extra.aesVendorVersion;
    e.aesMethod = extra.aesMethod;
    if (extra.zip64Missing)
        setProblem(e, UnzipArchiveDamaged, "damaged zip64 extra field");
    e.name = zipformat::DecodeEntryName(e.rawName, (e.flags & zipformat::FlagUtf8) != 0,
                                        extra.hasUnicodePath ? &extra.unicodePath : nullptr);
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
    unsigned char local[zipformat::LocalHeaderSize];
    const uint64_t header = e.localHeaderOffset + prefix;
    uint16_t method = 0;
    uint64_t headerLength = 0;
    if (header < e.localHeaderOffset || !file.read(header, local, sizeof local) ||
        !zipformat::ReadLocalHeader(local, method, headerLength)) {
        setProblem(e, UnzipDataDamaged, "damaged data (its local header is missing)");
        return;
    }
    const uint64_t dataStart = header + headerLength;
    if (dataStart > file.size() || e.compressedSize > file.size() - dataStart) {
        setProblem(e, UnzipDataDamaged, "damaged data (it runs past the end of the file)");
        return;
    }
    e.localHeaderOffset = header;
    e.dataOffset = dataStart;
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
    // To the system's 100 ns where it tells them, as the program reads the archive later.
    BY_HANDLE_FILE_INFORMATION handleInfo;
    if (GetFileInformationByHandle(HANDLE(_get_osfhandle(_fileno(m_stream))), &handleInfo)) {
        const int64_t ticks = (int64_t(handleInfo.ftLastWriteTime.dwHighDateTime) << 32) |
                              handleInfo.ftLastWriteTime.dwLowDateTime;
        m_modifiedNs = (ticks - 116444736000000000LL) * 100;
    }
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

#ifdef _WIN32
bool ArchiveFile::identity(uint64_t &device, uint64_t &inode, int64_t &changedNs) const
{
    const HANDLE handle = m_stream ? HANDLE(_get_osfhandle(_fileno(m_stream))) : nullptr;
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    if (!handle || handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info) ||
        !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        return false;
    device = info.dwVolumeSerialNumber;
    inode = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    // From 1601 in steps of 100 ns.
    changedNs = (int64_t(basic.ChangeTime.QuadPart) - 116444736000000000LL) * 100;
    return true;
}
#endif

int ArchiveFile::duplicateDescriptor() const
{
#ifdef _WIN32
    return -1;
#else
    return m_fd < 0 ? -1 : ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
#endif
}

bool ArchiveFile::openSame(const ArchiveFile &other)
{
#ifdef _WIN32
    // A duplicated handle would share the other's file position.
    (void)other;
    return false;
#else
    if (m_fd >= 0 || other.m_fd < 0)
        return false;
    m_fd = other.duplicateDescriptor();
    m_size = other.m_size;
    m_modifiedNs = other.m_modifiedNs;
    return m_fd >= 0;
#endif
}

bool CentralEntries::readRecord(uint64_t offset, CentralEntry &entry) const
{
    uint64_t length = 0;
    const unsigned char *p = m_window.recordAt(offset, length);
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
        if (!readRecord(m_records.at(index), m_cached)) {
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
} // namespace

// The directory is found and walked as the zip format core's policy says (see
// zipformat/directory.h): a chain of records that breaks off leaves the entries before the
// break usable and the archive reported as damaged. Only where each record lies is kept
// (eight bytes a record).
MapResult ReadArchiveMap(const ArchiveFile &file, ArchiveMap &map, std::string &detail)
{
    map = ArchiveMap();
    zipformat::Directory dir;
    const zipformat::Located found = zipformat::LocateDirectory(
        [&file](uint64_t offset, void *into, size_t length) {
            return file.read(offset, into, length);
        },
        file.size(), dir, detail);
    if (found != zipformat::Located::Ok)
        return found == zipformat::Located::Damaged ? MapResult::Damaged : MapResult::NotAnArchive;
    map.prefix = dir.prefix;
    map.promised = dir.count;
    CentralEntries &entries = map.entries;
    entries.m_file = &file;
    entries.m_prefix = dir.prefix;
    entries.m_window = zipformat::DirectoryWindow(
        [&file](uint64_t offset, void *into, size_t length) {
            return file.readAround(offset, into, length);
        },
        dir.end);

    OverlapCheck overlaps;
    CentralEntry e;
    zipformat::RecordWalk walk(entries.m_window, dir);
    uint64_t at = 0;
    uint64_t length = 0;
    while (const unsigned char *record = walk.next(at, length)) {
        parseRecord(record, e);
        placeData(file, dir.prefix, e);
        entries.m_records.push_back(at);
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

    if (walk.read() == 0 && !dir.empty) {
        detail = walk.breakDescription();
        return MapResult::Damaged;
    }
    if (walk.filled())
        return MapResult::Ok;
    map.brokenOff = true;
    map.damage = walk.breakDescription();
    return MapResult::Ok;
}

int64_t EntryModificationTime(const CentralEntry &entry)
{
    if (entry.hasUnixTime)
        return entry.unixTime;
    // A DOS date of zero ("no date") is the earliest the format can say.
    const zipformat::CivilTime t = entry.dosDate == 0
                                       ? zipformat::CivilTime()
                                       : zipformat::UnpackDosDateTime(entry.dosDate, entry.dosTime);
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // The system decides whether daylight saving applied; a time in the hour skipped in
    // spring is taken as the wall clock then read, an hour on.
    tm.tm_isdst = -1;
    return int64_t(std::mktime(&tm));
}
