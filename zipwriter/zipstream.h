#pragma once

#include "platform/fileio.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

// The zip format as this writer writes it: records front to back into a new file, a local
// header patched in place once its entry's data is written, no data descriptors, zip64
// records only where a value does not fit.

namespace zip {

constexpr std::uint32_t Max32 = 0xFFFFFFFF;
constexpr std::uint16_t Stored = 0;
constexpr std::uint16_t Deflated = 8;

// One entry's header fields, as both the local and the central header take them.
struct Header
{
    const char *name = nullptr;
    std::uint16_t nameLength = 0;
    std::uint16_t method = Stored;
    std::uint16_t flags = 0;       // general purpose bits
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

// Where the CRC and sizes of a local header written by appendLocalHeader lie, from its start.
struct LocalLayout
{
    std::uint32_t crcAt = 14;
    std::uint32_t sizesAt = 18;     // compressed then plain, 4 bytes each, when not zip64
    std::uint32_t zip64SizesAt = 0; // plain then compressed, 8 bytes each, when zip64
};

LocalLayout appendLocalHeader(QByteArray &out, const Header &header);
void appendCentralHeader(QByteArray &out, const Header &header);

struct Directory
{
    std::uint64_t entries = 0;
    std::uint64_t offset = 0; // of the central directory
    std::uint64_t size = 0;
};
// The end of central directory record, preceded by the zip64 end record and its locator
// where a value does not fit the classic one; `at` is where the first of them starts.
void appendEndRecords(QByteArray &out, const Directory &directory, std::uint64_t at);

// The directory of an existing archive, from its end records. Throws Failure naming `path`
// when the file does not end as a zip archive does.
Directory readDirectory(const ReadOnlyFile &file, const QString &path);

// DOS date and time of a local time; times before 1980 as 1980-01-01 00:00.
std::uint32_t dosDateTime(std::int64_t secondsSinceEpoch);

// True when the name is valid UTF-8 with a byte outside ASCII: general purpose bit 11.
bool needsUtf8Flag(const char *name, std::size_t length);

} // namespace zip

// Writes a new file front to back through a buffer. Positions count from the start of the
// file; what is still buffered can be patched or dropped as cheaply as what was written.
class ZipOutput
{
public:
    // Creates the file that is to replace `path` when committed. Throws Failure.
    explicit ZipOutput(const QString &path);

    std::uint64_t position() const { return m_flushed + std::uint64_t(m_buffer.size()); }
    void write(const void *data, std::size_t length);
    void write(const QByteArray &data) { write(data.constData(), std::size_t(data.size())); }
    // Overwrites bytes already written.
    void patch(std::uint64_t offset, const void *data, std::size_t length);
    // Drops everything from `offset` on.
    void rewind(std::uint64_t offset);
    // Writes out what is buffered and gives the file its name. Throws Failure.
    void commit();

private:
    void flush();
    [[noreturn]] void fail(int error) const;

    QString m_path;
    NewFile m_file;
    std::vector<char> m_buffer;
    std::uint64_t m_flushed = 0; // bytes of the file before the buffer
};
