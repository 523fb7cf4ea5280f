#include "zipwriter/zipstream.h"

#include "platform/guard.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zip {

namespace {

constexpr std::uint16_t MadeByUnix = 3 << 8 | 45;
constexpr std::uint16_t NeedsPlain = 20;
constexpr std::uint16_t NeedsZip64 = 45;
constexpr std::uint16_t Zip64Tag = 0x0001;
constexpr std::uint16_t TimestampTag = 0x5455;

void put16(QByteArray &out, std::uint32_t value)
{
    const char bytes[2] = {char(value & 0xFF), char(value >> 8 & 0xFF)};
    out.append(bytes, 2);
}

void put32(QByteArray &out, std::uint32_t value)
{
    const char bytes[4] = {char(value & 0xFF), char(value >> 8 & 0xFF), char(value >> 16 & 0xFF),
                           char(value >> 24 & 0xFF)};
    out.append(bytes, 4);
}

void put64(QByteArray &out, std::uint64_t value)
{
    put32(out, std::uint32_t(value & Max32));
    put32(out, std::uint32_t(value >> 32));
}

std::uint32_t clamp32(std::uint64_t value)
{
    return value >= Max32 ? Max32 : std::uint32_t(value);
}

std::uint64_t get(const unsigned char *p, int bytes)
{
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}

void putTimestamp(QByteArray &out, const Header &header)
{
    if (!header.hasUnixTime)
        return;
    put16(out, TimestampTag);
    put16(out, 5);
    out.append(char(1)); // the modification time alone
    put32(out, header.unixTime);
}

} // namespace

LocalLayout appendLocalHeader(QByteArray &out, const Header &header)
{
    LocalLayout layout;
    const std::uint16_t extra = (header.zip64Sizes ? 20 : 0) + (header.hasUnixTime ? 9 : 0);
    put32(out, 0x04034b50);
    put16(out, header.zip64Sizes ? NeedsZip64 : NeedsPlain);
    put16(out, header.flags);
    put16(out, header.method);
    put32(out, header.dosDateTime);
    put32(out, header.crc);
    put32(out, header.zip64Sizes ? Max32 : std::uint32_t(header.compressedSize));
    put32(out, header.zip64Sizes ? Max32 : std::uint32_t(header.size));
    put16(out, header.nameLength);
    put16(out, extra);
    out.append(header.name, header.nameLength);
    if (header.zip64Sizes) {
        put16(out, Zip64Tag);
        put16(out, 16);
        layout.zip64SizesAt = 30 + header.nameLength + 4;
        put64(out, header.size);
        put64(out, header.compressedSize);
    }
    putTimestamp(out, header);
    return layout;
}

void appendCentralHeader(QByteArray &out, const Header &header)
{
    // A value that does not fit goes into the zip64 field; sizes that the local header gave
    // there go there here too, so the two headers agree.
    const bool bigSize = header.zip64Sizes || header.size >= Max32;
    const bool bigCompressed = header.zip64Sizes || header.compressedSize >= Max32;
    const bool bigOffset = header.localOffset >= Max32;
    const std::uint16_t zip64Length =
        (bigSize ? 8 : 0) + (bigCompressed ? 8 : 0) + (bigOffset ? 8 : 0);
    const std::uint16_t extra = (zip64Length ? 4 + zip64Length : 0) + (header.hasUnixTime ? 9 : 0);
    put32(out, 0x02014b50);
    put16(out, MadeByUnix);
    put16(out, zip64Length ? NeedsZip64 : NeedsPlain);
    put16(out, header.flags);
    put16(out, header.method);
    put32(out, header.dosDateTime);
    put32(out, header.crc);
    put32(out, bigCompressed ? Max32 : std::uint32_t(header.compressedSize));
    put32(out, bigSize ? Max32 : std::uint32_t(header.size));
    put16(out, header.nameLength);
    put16(out, extra);
    put16(out, 0); // comment
    put16(out, 0); // disk
    put16(out, 0); // internal attributes
    put32(out, header.externalAttributes);
    put32(out, bigOffset ? Max32 : std::uint32_t(header.localOffset));
    out.append(header.name, header.nameLength);
    if (zip64Length) {
        put16(out, Zip64Tag);
        put16(out, zip64Length);
        if (bigSize)
            put64(out, header.size);
        if (bigCompressed)
            put64(out, header.compressedSize);
        if (bigOffset)
            put64(out, header.localOffset);
    }
    putTimestamp(out, header);
}

void appendEndRecords(QByteArray &out, const Directory &directory, std::uint64_t at)
{
    if (directory.entries >= 0xFFFF || directory.size >= Max32 || directory.offset >= Max32) {
        put32(out, 0x06064b50);
        put64(out, 44); // the rest of this record
        put16(out, MadeByUnix);
        put16(out, NeedsZip64);
        put32(out, 0); // this disk
        put32(out, 0); // the disk of the directory
        put64(out, directory.entries);
        put64(out, directory.entries);
        put64(out, directory.size);
        put64(out, directory.offset);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, at);
        put32(out, 1); // disks
    }
    const std::uint16_t entries = std::uint16_t(std::min<std::uint64_t>(directory.entries, 0xFFFF));
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, entries);
    put16(out, entries);
    put32(out, clamp32(directory.size));
    put32(out, clamp32(directory.offset));
    put16(out, 0); // comment
}

Directory readDirectory(const ReadOnlyFile &file, const QString &path)
{
    const auto notZip = [&] {
        return Failure(
            QStringLiteral("Cannot read \"%1\": it does not end as a zip archive.").arg(path));
    };
    const std::int64_t size = file.currentSize();
    if (size < 22)
        throw notZip();
    const std::int64_t tailLength = std::min<std::int64_t>(size, 22 + 0xFFFF + 20);
    std::vector<unsigned char> tail(std::size_t(tailLength), 0);
    const std::int64_t got = file.readAt(tail.data(), tailLength, size - tailLength);
    if (got < 0)
        throw Failure(QStringLiteral("Cannot read \"%1\": %2").arg(path, SystemErrorText(errno)));
    if (got != tailLength)
        throw notZip();
    // The last end record whose comment reaches exactly to the end of the file.
    std::int64_t end = tailLength - 22;
    for (; end >= 0; --end) {
        const unsigned char *p = tail.data() + end;
        if (get(p, 4) == 0x06054b50 && end + 22 + std::int64_t(get(p + 20, 2)) == tailLength)
            break;
    }
    if (end < 0)
        throw notZip();
    const unsigned char *e = tail.data() + end;
    Directory directory{get(e + 10, 2), get(e + 16, 4), get(e + 12, 4)};
    std::uint64_t limit = std::uint64_t(size - tailLength + end);
    if (end >= 20 && get(e - 20, 4) == 0x07064b50) {
        const std::uint64_t at = get(e - 20 + 8, 8);
        unsigned char record[56];
        if (at + 56 > limit || file.readAt(record, 56, std::int64_t(at)) != 56 ||
            get(record, 4) != 0x06064b50)
            throw notZip();
        directory = {get(record + 32, 8), get(record + 48, 8), get(record + 40, 8)};
        limit = at;
    }
    if (directory.offset > limit || directory.size > limit - directory.offset ||
        directory.size < directory.entries * 46)
        throw notZip();
    return directory;
}

std::uint32_t dosDateTime(std::int64_t secondsSinceEpoch)
{
    LocalTime t;
    if (!ToLocalTime(secondsSinceEpoch, t) || t.year < 1980)
        t = {1980, 1, 1, 0, 0, 0};
    else if (t.year > 2107)
        t = {2107, 12, 31, 23, 59, 58};
    const std::uint32_t date =
        std::uint32_t(t.year - 1980) << 9 | std::uint32_t(t.month) << 5 | std::uint32_t(t.day);
    const std::uint32_t time =
        std::uint32_t(t.hour) << 11 | std::uint32_t(t.minute) << 5 | std::uint32_t(t.second / 2);
    return date << 16 | time;
}

bool needsUtf8Flag(const char *name, std::size_t length)
{
    const auto *p = reinterpret_cast<const unsigned char *>(name);
    bool wide = false;
    for (std::size_t i = 0; i < length;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        wide = true;
        std::size_t more = 0;
        std::uint32_t code = 0;
        if (c >= 0xC2 && c <= 0xDF)
            more = 1, code = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF)
            more = 2, code = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4)
            more = 3, code = c & 0x07;
        else
            return false;
        if (i + more >= length)
            return false;
        for (std::size_t k = 1; k <= more; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            code = code << 6 | (p[i + k] & 0x3F);
        }
        if ((more == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
            (more == 3 && (code < 0x10000 || code > 0x10FFFF)))
            return false;
        i += more + 1;
    }
    return wide;
}

} // namespace zip

namespace {
constexpr std::size_t BufferSize = 1 << 20;
}

ZipOutput::ZipOutput(const QString &path) : m_path(path)
{
    if (const int error = m_file.create(QFile::encodeName(path)))
        fail(error);
    m_buffer.reserve(BufferSize);
}

void ZipOutput::write(const void *data, std::size_t length)
{
    const auto *from = static_cast<const char *>(data);
    if (m_buffer.size() + length > BufferSize)
        flush();
    if (length >= BufferSize) {
        if (!m_file.writeAt(from, std::int64_t(length), std::int64_t(m_flushed)))
            fail(errno);
        m_flushed += length;
        return;
    }
    m_buffer.insert(m_buffer.end(), from, from + length);
}

void ZipOutput::patch(std::uint64_t offset, const void *data, std::size_t length)
{
    const auto *from = static_cast<const char *>(data);
    if (offset < m_flushed) {
        const std::size_t before = std::size_t(std::min<std::uint64_t>(length, m_flushed - offset));
        if (!m_file.writeAt(from, std::int64_t(before), std::int64_t(offset)))
            fail(errno);
        from += before;
        length -= before;
        offset += before;
    }
    if (length > 0)
        std::memcpy(m_buffer.data() + (offset - m_flushed), from, length);
}

void ZipOutput::rewind(std::uint64_t offset)
{
    if (offset >= m_flushed) {
        m_buffer.resize(std::size_t(offset - m_flushed));
        return;
    }
    m_buffer.clear();
    if (!m_file.truncate(std::int64_t(offset)))
        fail(errno);
    m_flushed = offset;
}

void ZipOutput::commit()
{
    flush();
    if (const int error = m_file.commit())
        fail(error);
}

void ZipOutput::flush()
{
    if (m_buffer.empty())
        return;
    if (!m_file.writeAt(m_buffer.data(), std::int64_t(m_buffer.size()), std::int64_t(m_flushed)))
        fail(errno);
    m_flushed += m_buffer.size();
    m_buffer.clear();
}

void ZipOutput::fail(int error) const
{
    throw Failure(QStringLiteral("Cannot write \"%1\": %2").arg(m_path, SystemErrorText(error)));
}
