#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// What the archive's central directory says about each entry, read by us rather than by
// libzip: libzip does not tell where an entry's bytes lie, and that is what the overlap
// check needs.
struct CentralEntry
{
    std::string rawName;
    uint16_t versionMadeBy = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint16_t internalAttributes = 0;
    uint32_t externalAttributes = 0;
    uint64_t localHeaderOffset = 0;
    uint64_t dataOffset = 0;       // where the entry's (compressed) data starts
    uint16_t aesVendorVersion = 0; // of a WinZip AES extra field; 0 when there is none
};

enum class MapResult { Ok, Unreadable, NotAnArchive, Damaged, Overlapping };

// The archive file, opened once, so that the directory, the entries' data and libzip all
// read the same file, whatever happens to its path meanwhile.
class ArchiveFile
{
public:
    ArchiveFile() = default;
    ArchiveFile(const ArchiveFile &) = delete;
    ArchiveFile &operator=(const ArchiveFile &) = delete;
    ~ArchiveFile();

    // Only a regular file is read: a pipe or a device would block or never end.
    MapResult open(const std::string &path, std::string &detail);
    uint64_t size() const { return m_size; }
    int64_t modifiedNs() const { return m_modifiedNs; }
    // Exactly `length` bytes from `offset`, or false.
    bool read(uint64_t offset, void *into, size_t length) const;
    // The open file for another reader to own (-1 where the platform has none to give).
    int duplicateDescriptor() const;

private:
    int m_fd = -1;
    uint64_t m_size = 0;
    int64_t m_modifiedNs = 0;
#ifdef _WIN32
    mutable std::FILE *m_stream = nullptr;
#endif
};

struct ArchiveMap
{
    std::vector<CentralEntry> entries;
};

// Reads the central directory (zip64 included) and checks that no two entries share bytes
// of the file. `detail` says what was wrong when the result is not Ok.
MapResult ReadArchiveMap(const ArchiveFile &file, ArchiveMap &map, std::string &detail);
