#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The records of a zip archive: signatures, fixed sizes and where each field lies, reading a
// record's fixed part, and writing the records as the writer writes them.

namespace zipformat {

constexpr std::uint32_t LocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t CentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t EndSignature = 0x06054b50;
constexpr std::uint32_t Zip64EndSignature = 0x06064b50;
constexpr std::uint32_t Zip64LocatorSignature = 0x07064b50;

constexpr std::size_t LocalHeaderSize = 30;
constexpr std::size_t CentralHeaderSize = 46;
constexpr std::size_t EndRecordSize = 22;
constexpr std::size_t Zip64EndSize = 56;
constexpr std::size_t Zip64LocatorSize = 20;
constexpr std::size_t MaxCommentSize = 0xFFFF;

constexpr std::uint32_t Max32 = 0xFFFFFFFF;
constexpr std::uint16_t Max16 = 0xFFFF;

// Field offsets from the start of each record.
namespace localfield {
constexpr std::size_t Method = 8, Crc = 14, CompressedSize = 18, Size = 22, NameLength = 26,
                      ExtraLength = 28;
}
namespace centralfield {
constexpr std::size_t VersionMadeBy = 4, Flags = 8, Method = 10, DosTime = 12, DosDate = 14,
                      Crc = 16, CompressedSize = 20, Size = 24, NameLength = 28, ExtraLength = 30,
                      CommentLength = 32, InternalAttributes = 36, ExternalAttributes = 38,
                      LocalOffset = 42;
}
namespace endfield {
constexpr std::size_t Entries = 10, DirectorySize = 12, DirectoryOffset = 16, CommentLength = 20;
}
namespace zip64endfield {
constexpr std::size_t Entries = 32, DirectorySize = 40, DirectoryOffset = 48;
}
namespace locatorfield {
constexpr std::size_t EndOffset = 8;
}

// General purpose bits.
constexpr std::uint16_t FlagEncrypted = 0x0001;
constexpr std::uint16_t FlagStrongEncryption = 0x0040;
constexpr std::uint16_t FlagUtf8 = 0x0800;

constexpr std::uint16_t MethodStored = 0;
constexpr std::uint16_t MethodDeflated = 8;

// The fixed part of a central directory record (the first CentralHeaderSize bytes).
struct CentralFixed
{
    std::uint16_t versionMadeBy = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dosTime = 0;
    std::uint16_t dosDate = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0; // as the record states them: 0xFFFFFFFF may mean zip64
    std::uint64_t size = 0;
    std::uint16_t nameLength = 0;
    std::uint16_t extraLength = 0;
    std::uint16_t commentLength = 0;
    std::uint16_t internalAttributes = 0;
    std::uint32_t externalAttributes = 0;
    std::uint64_t localOffset = 0;
};
// False when `p` does not start with the central header signature.
bool ReadCentralFixed(const unsigned char *p, CentralFixed &record);
// The whole record's length from its fixed part: name, extra field and comment included.
std::uint64_t CentralRecordLength(const unsigned char *p);

// Of a local header (LocalHeaderSize bytes at `p`): false without its signature; else the
// method and the length of the header with its name and extra field.
bool ReadLocalHeader(const unsigned char *p, std::uint16_t &method, std::uint64_t &length);

// Writing. One entry's header fields, as both the local and the central header take them.
struct Header
{
    const char *name = nullptr;
    std::uint16_t nameLength = 0;
    std::uint16_t method = MethodStored;
    std::uint16_t flags = 0;
    std::uint32_t dosDateTime = 0; // date in the high half
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    bool zip64Sizes = false; // sizes in a zip64 field: always in the local header
    bool hasUnixTime = false;
    std::uint32_t unixTime = 0; // for the extended-timestamp field
    std::uint32_t externalAttributes = 0;
    std::uint64_t localOffset = 0;
};

// Where the CRC and sizes of a local header written by AppendLocalHeader lie, from its start,
// for patching once the entry's data is written.
struct LocalLayout
{
    std::uint32_t crcAt = localfield::Crc;
    std::uint32_t sizesAt = localfield::CompressedSize; // compressed then plain, 4 bytes each
    std::uint32_t zip64SizesAt = 0; // plain then compressed, 8 bytes each, when zip64
};

LocalLayout AppendLocalHeader(std::string &out, const Header &header);
void AppendCentralHeader(std::string &out, const Header &header);
// The end of central directory record, preceded by the zip64 end record and its locator
// where a value does not fit the classic one; `at` is where the first of them starts.
void AppendEndRecords(std::string &out, std::uint64_t entries, std::uint64_t directoryOffset,
                      std::uint64_t directorySize, std::uint64_t at);

// The CRC and sizes of a written local header, as they go at `layout`: 12 bytes at crcAt
// for a classic header; for a zip64 one 4 bytes at crcAt and 16 at zip64SizesAt.
std::string LocalCrc(std::uint32_t crc);
std::string LocalSizes(std::uint64_t compressedSize, std::uint64_t size, bool zip64);

} // namespace zipformat
