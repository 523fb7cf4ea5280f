/*
 * Reads the fixed parts of central and local headers, and writes local headers, central headers
 * and end records in little-endian order. AppendLocalHeader returns a LocalLayout telling where
 * the CRC and sizes sit, so that LocalCrc and LocalSizes can patch them once the data is written.
 * AppendCentralHeader writes from the same Header and decides by itself which values move into
 * zip64. AppendEndRecords adds the zip64 records only when a value does not fit.
 */
#include "zipformat/records.h"

#include "zipformat/bytes.h"
#include "zipformat/extrafields.h"

#include <algorithm>

namespace zipformat {

namespace {

// Host 3, Unix, goes in the high byte, and 45, meaning version 4.5 of the format, goes in the low
// byte.
constexpr std::uint16_t VersionMadeByUnix = HostUnix << 8 | 45;
constexpr std::uint16_t NeedsPlain = 20;
constexpr std::uint16_t NeedsZip64 = 45;
// The zip64 end record's size field excludes its own 4-byte signature and 8-byte size: 56 - 12 =
// 44.
constexpr std::uint64_t Zip64EndRest = Zip64EndSize - 12; // what its size field counts

std::uint32_t clamp32(std::uint64_t value)
{
    // A value of exactly 0xFFFFFFFF also becomes the marker, because readers take the marker to
    // mean the real value is in zip64.
    return value >= Max32 ? Max32 : std::uint32_t(value);
}

} // namespace

bool ReadCentralFixed(const unsigned char *p, CentralFixed &r)
{
    using namespace centralfield;
    // Returns false before reading any field when the signature differs, and r is then left
    // untouched.
    if (Le32(p) != CentralHeaderSignature)
        return false;
    r.versionMadeBy = Le16(p + VersionMadeBy);
    r.flags = Le16(p + Flags);
    r.method = Le16(p + Method);
    r.dosTime = Le16(p + DosTime);
    r.dosDate = Le16(p + DosDate);
    r.crc = Le32(p + Crc);
    r.compressedSize = Le32(p + CompressedSize);
    r.size = Le32(p + Size);
    r.nameLength = Le16(p + NameLength);
    r.extraLength = Le16(p + ExtraLength);
    r.commentLength = Le16(p + CommentLength);
    r.internalAttributes = Le16(p + InternalAttributes);
    r.externalAttributes = Le32(p + centralfield::ExternalAttributes);
    r.localOffset = Le32(p + LocalOffset);
    return true;
}

std::uint64_t CentralRecordLength(const unsigned char *p)
{
    using namespace centralfield;
    // The sum is widened to 64 bits; the largest record is 46 + 3 × 65,535 = 196,651 bytes.
    return CentralHeaderSize + std::uint64_t(Le16(p + NameLength)) + Le16(p + ExtraLength) +
           Le16(p + CommentLength);
}

bool ReadLocalHeader(const unsigned char *p, std::uint16_t &method, std::uint64_t &length)
{
    using namespace localfield;
    if (Le32(p) != LocalHeaderSignature)
        return false;
    method = Le16(p + Method);
    length = LocalHeaderSize + std::uint64_t(Le16(p + NameLength)) + Le16(p + ExtraLength);
    return true;
}

LocalLayout AppendLocalHeader(std::string &out, const Header &header)
{
    LocalLayout layout;
    // The zip64 field here is 20 bytes: 4 bytes of id and length, plus the 8-byte size and
    // compressed size. The local header carries no offset.
    const std::uint16_t extra =
        (header.zip64Sizes ? 20 : 0) + (header.hasUnixTime ? TimestampFieldSize : 0);
    PutLe32(out, LocalHeaderSignature);
    PutLe16(out, header.zip64Sizes ? NeedsZip64 : NeedsPlain);
    PutLe16(out, header.flags);
    PutLe16(out, header.method);
    PutLe32(out, header.dosDateTime);
    PutLe32(out, header.crc);
    PutLe32(out, header.zip64Sizes ? Max32 : std::uint32_t(header.compressedSize));
    PutLe32(out, header.zip64Sizes ? Max32 : std::uint32_t(header.size));
    PutLe16(out, header.nameLength);
    PutLe16(out, extra);
    out.append(header.name, header.nameLength);
    if (header.zip64Sizes) {
        PutLe16(out, ExtraZip64);
        PutLe16(out, 16);
        // This is the position of the 8-byte sizes from the header's start; with an 8-byte name it
        // is 30 + 8 + 4 = 42.
        layout.zip64SizesAt = std::uint32_t(LocalHeaderSize + header.nameLength + 4);
        PutLe64(out, header.size);
        PutLe64(out, header.compressedSize);
    }
    if (header.hasUnixTime)
        AppendTimestampField(out, header.unixTime);
    return layout;
}

void AppendCentralHeader(std::string &out, const Header &header)
{
    // A value that does not fit goes into the zip64 field; sizes that the local header gave
    // there go there here too, so the two headers agree.
    const bool bigSize = header.zip64Sizes || header.size >= Max32;
    const bool bigCompressed = header.zip64Sizes || header.compressedSize >= Max32;
    const bool bigOffset = header.localOffset >= Max32;
    // Each value that needs zip64 adds 8 bytes. A large size and a large offset give 16, so the
    // extra field is 20 bytes, or 29 with the timestamp field.
    const std::uint16_t zip64Length =
        (bigSize ? 8 : 0) + (bigCompressed ? 8 : 0) + (bigOffset ? 8 : 0);
    const std::uint16_t extra =
        (zip64Length ? 4 + zip64Length : 0) + (header.hasUnixTime ? TimestampFieldSize : 0);
    PutLe32(out, CentralHeaderSignature);
    PutLe16(out, VersionMadeByUnix);
    PutLe16(out, zip64Length ? NeedsZip64 : NeedsPlain);
    PutLe16(out, header.flags);
    PutLe16(out, header.method);
    PutLe32(out, header.dosDateTime);
    PutLe32(out, header.crc);
    PutLe32(out, bigCompressed ? Max32 : std::uint32_t(header.compressedSize));
    PutLe32(out, bigSize ? Max32 : std::uint32_t(header.size));
    PutLe16(out, header.nameLength);
    PutLe16(out, extra);
    PutLe16(out, 0); // comment
    PutLe16(out, 0); // disk
    PutLe16(out, 0); // internal attributes
    PutLe32(out, header.externalAttributes);
    PutLe32(out, bigOffset ? Max32 : std::uint32_t(header.localOffset));
    out.append(header.name, header.nameLength);
    if (zip64Length) {
        PutLe16(out, ExtraZip64);
        PutLe16(out, zip64Length);
        // The values follow the zip64 order of size, compressed size and offset, and an absent
        // value takes no space, as ReadExtraFields expects.
        if (bigSize)
            PutLe64(out, header.size);
        if (bigCompressed)
            PutLe64(out, header.compressedSize);
        if (bigOffset)
            PutLe64(out, header.localOffset);
    }
    if (header.hasUnixTime)
        AppendTimestampField(out, header.unixTime);
}

void AppendEndRecords(std::string &out, std::uint64_t entries, std::uint64_t directoryOffset,
                      std::uint64_t directorySize, std::uint64_t at)
{
    // The zip64 records are added when any value reaches its classic field's maximum, so 65,535
    // entries already need them.
    if (entries >= Max16 || directorySize >= Max32 || directoryOffset >= Max32) {
        PutLe32(out, Zip64EndSignature);
        PutLe64(out, Zip64EndRest);
        PutLe16(out, VersionMadeByUnix);
        PutLe16(out, NeedsZip64);
        PutLe32(out, 0); // this disk
        PutLe32(out, 0); // the disk of the directory
        PutLe64(out, entries);
        PutLe64(out, entries);
        PutLe64(out, directorySize);
        PutLe64(out, directoryOffset);
        PutLe32(out, Zip64LocatorSignature);
        PutLe32(out, 0);
        // The locator gives disk 0, then the offset of the zip64 end record, which is `at`.
        PutLe64(out, at);
        PutLe32(out, 1); // disks
    }
    // The classic record repeats the values, clamped to 0xFFFF or 0xFFFFFFFF when zip64 carries
    // the real ones.
    const std::uint16_t classic = std::uint16_t(std::min<std::uint64_t>(entries, Max16));
    PutLe32(out, EndSignature);
    PutLe16(out, 0);
    PutLe16(out, 0);
    PutLe16(out, classic);
    PutLe16(out, classic);
    PutLe32(out, clamp32(directorySize));
    PutLe32(out, clamp32(directoryOffset));
    PutLe16(out, 0); // comment
}

std::string LocalCrc(std::uint32_t crc)
{
    std::string out;
    PutLe32(out, crc);
    return out;
}

// The zip64 order is plain size then compressed size; the classic order is compressed then plain,
// matching LocalLayout's sizesAt.
std::string LocalSizes(std::uint64_t compressedSize, std::uint64_t size, bool zip64)
{
    std::string out;
    if (zip64) {
        PutLe64(out, size);
        PutLe64(out, compressedSize);
    } else {
        PutLe32(out, std::uint32_t(compressedSize));
        PutLe32(out, std::uint32_t(size));
    }
    return out;
}

} // namespace zipformat
