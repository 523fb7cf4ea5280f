#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Extra fields and the attributes of an entry: zip64 sizes and offset, the extended
// timestamp, the Unicode Path field, the WinZip AES field, and the Unix mode that
// "version made by" Unix puts in the high half of the external attributes.

namespace zipformat {

constexpr std::uint16_t ExtraZip64 = 0x0001;
constexpr std::uint16_t ExtraTimestamp = 0x5455;
constexpr std::uint16_t ExtraUnicodePath = 0x7075;
constexpr std::uint16_t ExtraAes = 0x9901;

struct ExtraFields
{
    bool hasUnixTime = false; // an extended-timestamp field gave the modification time
    std::int64_t unixTime = 0;
    bool hasUnicodePath = false; // version 1, its CRC matching the header's name
    std::string unicodePath;
    std::uint16_t aesVendorVersion = 0; // 0 when there is no AES field
    std::uint16_t aesMethod = 0;
    // A value the record leaves at 0xFFFFFFFF that no zip64 field gives.
    bool zip64Missing = false;
};

// Reads the extra fields of a central record whose name is `rawName`. The sizes and offset
// are the record's; those at 0xFFFFFFFF are replaced from the zip64 field, in its order.
// Reading stops quietly where what is left cannot be a field (padding, or a field cut
// short): what came before still counts.
void ReadExtraFields(const unsigned char *extra, std::size_t length, const std::string &rawName,
                     std::uint64_t &size, std::uint64_t &compressedSize, std::uint64_t &localOffset,
                     ExtraFields &fields);

// An extended-timestamp field with the modification time alone.
constexpr std::uint16_t TimestampFieldSize = 9;
void AppendTimestampField(std::string &out, std::uint32_t unixTime);

// Host systems in the high byte of "version made by".
constexpr std::uint8_t HostUnix = 3;
inline bool MadeByUnix(std::uint16_t versionMadeBy)
{
    return (versionMadeBy >> 8) == HostUnix;
}

constexpr std::uint32_t UnixTypeMask = 0170000;
constexpr std::uint32_t UnixRegularFile = 0100000;
constexpr std::uint32_t UnixDirectory = 0040000;
constexpr std::uint32_t UnixSymbolicLink = 0120000;
constexpr std::uint32_t DosReadOnly = 0x01;
constexpr std::uint32_t DosDirectory = 0x10;

inline std::uint32_t UnixMode(std::uint32_t externalAttributes)
{
    return externalAttributes >> 16;
}
// A file's or folder's external attributes: its type and permission bits for Unix, the
// read-only and folder bits for DOS.
inline std::uint32_t ExternalAttributes(bool directory, std::uint32_t permissions, bool readOnly)
{
    const std::uint32_t unix =
        (directory ? UnixDirectory : UnixRegularFile) | (permissions & 0777u);
    return unix << 16 | (directory ? DosDirectory : readOnly ? DosReadOnly : 0);
}

} // namespace zipformat
