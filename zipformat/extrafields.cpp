/*
 * Parses the extra-field block of a central record, where each field is a 2-byte id and a 2-byte
 * length followed by its data. It fills in zip64 values that the fixed record left at 0xFFFFFFFF
 * and writes the extended-timestamp field for new headers.
 */
#include "zipformat/extrafields.h"

#include "zipformat/bytes.h"
#include "zipformat/records.h"

#include <zlib.h>

namespace zipformat {

void ReadExtraFields(const unsigned char *extra, std::size_t length, const std::string &rawName,
                     std::uint64_t &size, std::uint64_t &compressedSize, std::uint64_t &localOffset,
                     ExtraFields &fields)
{
    bool needSize = size == Max32;
    bool needCompressed = compressedSize == Max32;
    bool needOffset = localOffset == Max32;
    ByteReader fieldsLeft(extra, length);
    while (fieldsLeft.left() >= 4) {
        const std::uint16_t id = fieldsLeft.u16();
        const std::size_t fieldSize = fieldsLeft.u16();
        // A field that claims more bytes than remain ends parsing, and the fields before it keep
        // their effect.
        if (fieldSize > fieldsLeft.left())
            break;
        const unsigned char *p = fieldsLeft.here();
        ByteReader field(p, fieldSize);
        fieldsLeft.skip(fieldSize);
        switch (id) {
        case ExtraZip64: { // only the values that the record leaves at their maximum
            // The zip64 field holds only the maximal values, in the fixed order size, compressed
            // size, offset. If only the offset is at its maximum, the first 8 bytes are the
            // offset. A value whose 8 bytes are missing is not replaced.
            const auto take = [&](bool &needed, std::uint64_t &value) {
                if (!needed || field.left() < 8)
                    return;
                value = field.u64();
                needed = false;
            };
            take(needSize, size);
            take(needCompressed, compressedSize);
            take(needOffset, localOffset);
            break;
        }
        case ExtraTimestamp: // flags, then the modification time when bit 0 says
            if (fieldSize >= 5 && (p[0] & 1)) {
                fields.hasUnixTime = true;
                // The stored time is a signed 32-bit count of seconds, so stored values above
                // 0x7FFFFFFF become times before 1970.
                fields.unixTime = std::int32_t(Le32(p + 1));
            }
            break;
        case ExtraUnicodePath: // version 1, the CRC of the header's name, the UTF-8 name
            // The path is accepted only when its stored CRC-32 equals zlib's CRC of the raw header
            // name; otherwise the field is ignored.
            if (fieldSize >= 5 && p[0] == 1 &&
                Le32(p + 1) ==
                    std::uint32_t(crc32(0, reinterpret_cast<const Bytef *>(rawName.data()),
                                        uInt(rawName.size())))) {
                fields.unicodePath.assign(reinterpret_cast<const char *>(p + 5), fieldSize - 5);
                fields.hasUnicodePath = true;
            }
            break;
        case ExtraAes: // vendor version, vendor, strength, the real method
            if (fieldSize >= 7) {
                fields.aesVendorVersion = Le16(p);
                // Bytes 2-3 are the vendor and byte 4 the strength, which are skipped here; bytes
                // 5-6 hold the real compression method.
                fields.aesMethod = Le16(p + 5);
            }
            break;
        default:
            break;
        }
    }
    fields.zip64Missing = needSize || needCompressed || needOffset;
}

void AppendTimestampField(std::string &out, std::uint32_t unixTime)
{
    PutLe16(out, ExtraTimestamp);
    // The length excludes the 4-byte id and length: 9 - 4 = 5, which is one flags byte plus the
    // 4-byte time.
    PutLe16(out, TimestampFieldSize - 4);
    out += char(1); // the modification time alone
    PutLe32(out, unixTime);
}

} // namespace zipformat
