#include "archivemap.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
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

struct Directory
{
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t count = 0;
};

// The end record nearest the end of the file whose directory lies inside the file.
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
    for (size_t at = tail - EndRecordSize + 1; at-- > 0;) {
        const unsigned char *p = buffer.data() + at;
        if (get32(p) != EndSignature)
            continue;
        sawEndRecord = true;
        const uint64_t endPos = tailStart + at;
        dir.count = get16(p + 10);
        dir.size = get32(p + 12);
        dir.offset = get32(p + 16);
        unsigned char locator[20];
        if (endPos >= 20 && file.read(endPos - 20, locator, 20) &&
            get32(locator) == Zip64LocatorSignature) {
            unsigned char end64[56];
            if (!file.read(get64(locator + 8), end64, sizeof end64) ||
                get32(end64) != Zip64EndSignature) {
                detail = "damaged zip64 end of central directory record";
                return MapResult::Damaged;
            }
            dir.count = get64(end64 + 32);
            dir.size = get64(end64 + 40);
            dir.offset = get64(end64 + 48);
        }
        if (dir.offset <= file.size() && dir.size <= file.size() - dir.offset)
            return MapResult::Ok;
    }
    if (sawEndRecord) {
        detail = "the central directory lies outside the file";
        return MapResult::Damaged;
    }
    detail = "no end of central directory record";
    return MapResult::NotAnArchive;
}

// Replaces the 32-bit fields that say "see the zip64 extra field" by the values there, and
// notes the AES vendor version (libzip keeps both fields to itself).
bool readExtraFields(const unsigned char *extra, size_t length, CentralEntry &entry,
                     bool needUncompressed, bool needCompressed, bool needOffset)
{
    size_t at = 0;
    while (at + 4 <= length) {
        const uint16_t id = get16(extra + at);
        const uint16_t size = get16(extra + at + 2);
        if (at + 4 + size > length)
            break;
        if (id == 0x9901 && size >= 2)
            entry.aesVendorVersion = get16(extra + at + 4);
        if (id == 0x0001) {
            const unsigned char *p = extra + at + 4;
            size_t left = size;
            auto take = [&](uint64_t &field) {
                if (left < 8)
                    return false;
                field = get64(p);
                p += 8;
                left -= 8;
                return true;
            };
            if ((needUncompressed && !take(entry.uncompressedSize)) ||
                (needCompressed && !take(entry.compressedSize)) ||
                (needOffset && !take(entry.localHeaderOffset)))
                return false;
            needUncompressed = needCompressed = needOffset = false;
        }
        at += 4 + size;
    }
    return !needUncompressed && !needCompressed && !needOffset;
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
    if (offset > m_size || length > m_size - offset)
        return false;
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

MapResult ReadArchiveMap(const ArchiveFile &file, ArchiveMap &map, std::string &detail)
{
    map.entries.clear();
    Directory dir;
    const MapResult found = findDirectory(file, dir, detail);
    if (found != MapResult::Ok)
        return found;
    // Each record takes at least 46 bytes, so a count beyond that is a lie.
    if (dir.count > dir.size / 46 + 1) {
        detail = "central directory holds fewer entries than it claims";
        return MapResult::Damaged;
    }
    std::vector<unsigned char> cd(dir.size);
    if (!file.read(dir.offset, cd.data(), cd.size())) {
        detail = "central directory cannot be read";
        return MapResult::Damaged;
    }
    map.entries.reserve(dir.count);
    size_t at = 0;
    for (uint64_t i = 0; i < dir.count; ++i) {
        if (at + 46 > cd.size() || get32(cd.data() + at) != CentralSignature) {
            detail = "damaged central directory record";
            return MapResult::Damaged;
        }
        const unsigned char *p = cd.data() + at;
        CentralEntry e;
        e.versionMadeBy = get16(p + 4);
        e.flags = get16(p + 8);
        e.method = get16(p + 10);
        e.dosTime = get16(p + 12);
        e.dosDate = get16(p + 14);
        e.crc = get32(p + 16);
        e.compressedSize = get32(p + 20);
        e.uncompressedSize = get32(p + 24);
        const size_t nameLength = get16(p + 28);
        const size_t extraLength = get16(p + 30);
        const size_t commentLength = get16(p + 32);
        e.internalAttributes = get16(p + 36);
        e.externalAttributes = get32(p + 38);
        e.localHeaderOffset = get32(p + 42);
        const size_t recordLength = 46 + nameLength + extraLength + commentLength;
        if (at + recordLength > cd.size()) {
            detail = "damaged central directory record";
            return MapResult::Damaged;
        }
        e.rawName.assign(reinterpret_cast<const char *>(p + 46), nameLength);
        if (!readExtraFields(p + 46 + nameLength, extraLength, e, e.uncompressedSize == 0xFFFFFFFFu,
                             e.compressedSize == 0xFFFFFFFFu, e.localHeaderOffset == 0xFFFFFFFFu)) {
            detail = "damaged zip64 extra field";
            return MapResult::Damaged;
        }
        map.entries.push_back(std::move(e));
        at += recordLength;
    }

    // Where each entry's bytes lie: from its local header to the end of its data.
    struct Span
    {
        uint64_t start, end;
        size_t index;
    };
    std::vector<Span> spans;
    spans.reserve(map.entries.size());
    for (size_t i = 0; i < map.entries.size(); ++i) {
        const CentralEntry &e = map.entries[i];
        unsigned char local[30];
        if (!file.read(e.localHeaderOffset, local, sizeof local) ||
            get32(local) != LocalSignature) {
            detail = "local header of \"" + e.rawName + "\" is missing";
            return MapResult::Damaged;
        }
        const uint64_t dataStart = e.localHeaderOffset + 30 + get16(local + 26) + get16(local + 28);
        if (dataStart > file.size() || e.compressedSize > file.size() - dataStart) {
            detail = "data of \"" + e.rawName + "\" runs past the end of the file";
            return MapResult::Damaged;
        }
        map.entries[i].dataOffset = dataStart;
        spans.push_back({e.localHeaderOffset, dataStart + e.compressedSize, i});
    }
    std::sort(spans.begin(), spans.end(),
              [](const Span &a, const Span &b) { return a.start < b.start; });
    for (size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].start < spans[i - 1].end) {
            detail = "entries \"" + map.entries[spans[i - 1].index].rawName + "\" and \"" +
                     map.entries[spans[i].index].rawName + "\" overlap";
            return MapResult::Overlapping;
        }
    }
    return MapResult::Ok;
}
