#pragma once

#include <cstdint>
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
    uint16_t aesVendorVersion = 0; // of a WinZip AES extra field; 0 when there is none
};

enum class MapResult { Ok, Unreadable, NotAnArchive, Damaged, Overlapping };

struct ArchiveMap
{
    std::vector<CentralEntry> entries;
};

// Reads the central directory (zip64 included) and checks that no two entries share bytes
// of the file. `detail` says what was wrong when the result is not Ok.
MapResult ReadArchiveMap(const std::string &path, ArchiveMap &map, std::string &detail);
