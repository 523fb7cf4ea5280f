/*
 * Finds the central directory through the end records and reads its header records one by one.
 * LocateDirectory searches the file's tail backwards, preferring a zip64 end record behind a
 * locator. DirectoryWindow serves records from a buffer it rereads as needed, and RecordWalk walks
 * them from the start. filled and breakDescription then judge whether the walk matched what the
 * end record promised.
 */
#include "zipformat/directory.h"

#include "zipformat/bytes.h"
#include "zipformat/records.h"

#include <algorithm>

namespace zipformat {

namespace {

bool signatureAt(const ReadAt &read, std::uint64_t offset, std::uint32_t signature)
{
    unsigned char bytes[4];
    return read(offset, bytes, 4) && Le32(bytes) == signature;
}

// Where an end record's directory really lies: at the offset it states, or, in an archive
// with data in front of it, that much further on, right before the end records.
bool placeDirectory(const ReadAt &read, std::uint64_t count, std::uint64_t size,
                    std::uint64_t offset, std::uint64_t end, Directory &dir)
{
    dir.end = end;
    dir.count = count;
    dir.size = size;
    // A record with no entries and no size places an empty directory at the end record itself,
    // whatever offset it states.
    if (count == 0 && size == 0) {
        dir.start = end;
        dir.empty = true;
        return true;
    }
    if (offset <= end && size <= end - offset &&
        signatureAt(read, offset, CentralHeaderSignature)) {
        dir.start = offset;
        return true;
    }
    // Otherwise the directory is taken to end right at the end record. With offset 100, size 50
    // and end 400, a header at 350 gives start 350 and a prefix of 250 bytes of data in front of
    // the archive.
    if (size <= end && end - size > offset &&
        signatureAt(read, end - size, CentralHeaderSignature)) {
        dir.start = end - size;
        dir.prefix = dir.start - offset;
        return true;
    }
    return false;
}

std::string plural(std::uint64_t count, const char *one, const char *many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

} // namespace

Located LocateDirectory(const ReadAt &read, std::uint64_t fileSize, Directory &dir,
                        std::string &detail)
{
    // Only the end record plus the longest comment can follow the record's start, so only that
    // tail is searched. A file shorter than one end record fails at once.
    const std::uint64_t tail = std::min<std::uint64_t>(fileSize, EndRecordSize + MaxCommentSize);
    std::vector<unsigned char> buffer(tail);
    const std::uint64_t tailStart = fileSize - tail;
    if (tail < EndRecordSize || !read(tailStart, buffer.data(), tail)) {
        detail = "no end of central directory record";
        return Located::NotAnArchive;
    }
    bool sawEndRecord = false;
    bool haveEmpty = false;
    Directory empty;
    // Runs from the last possible start down to byte 0 of the tail, so the end record nearest the
    // file's end is tried first. A signature that cannot be placed, such as one inside a comment,
    // is passed over.
    for (std::size_t at = tail - EndRecordSize + 1; at-- > 0;) {
        const unsigned char *p = buffer.data() + at;
        if (Le32(p) != EndSignature)
            continue;
        sawEndRecord = true;
        const std::uint64_t endPos = tailStart + at;
        Directory found;
        bool placed = false;
        unsigned char locator[Zip64LocatorSize];
        if (endPos >= Zip64LocatorSize &&
            read(endPos - Zip64LocatorSize, locator, sizeof locator) &&
            Le32(locator) == Zip64LocatorSignature) {
            // The zip64 end record where the locator says, or right before the locator.
            const std::uint64_t stated = Le64(locator + locatorfield::EndOffset);
            // Two candidates are tried in turn: the stated offset, then the spot right before the
            // locator. Neither may lie past the locator, and the first one that places the
            // directory wins.
            const std::uint64_t adjacent = endPos >= Zip64LocatorSize + Zip64EndSize
                                               ? endPos - Zip64LocatorSize - Zip64EndSize
                                               : stated;
            for (const std::uint64_t at64 : {stated, adjacent}) {
                unsigned char end64[Zip64EndSize];
                if (placed || at64 > endPos - Zip64LocatorSize ||
                    !read(at64, end64, sizeof end64) || Le32(end64) != Zip64EndSignature)
                    continue;
                placed = placeDirectory(read, Le64(end64 + zip64endfield::Entries),
                                        Le64(end64 + zip64endfield::DirectorySize),
                                        Le64(end64 + zip64endfield::DirectoryOffset), at64, found);
                found.zip64 = placed;
            }
        }
        if (!placed)
            placed =
                placeDirectory(read, Le16(p + endfield::Entries), Le32(p + endfield::DirectorySize),
                               Le32(p + endfield::DirectoryOffset), endPos, found);
        if (!placed)
            continue;
        if (!found.empty) {
            dir = found;
            return Located::Ok;
        }
        // An empty directory is only a fallback: a non-empty one found anywhere further back wins
        // at once. Among empty ones, the one nearest the file's end is kept.
        if (!haveEmpty) {
            haveEmpty = true;
            empty = found;
        }
    }
    if (haveEmpty) {
        dir = empty;
        return Located::Ok;
    }
    if (sawEndRecord) {
        detail = "the central directory lies outside the file";
        return Located::Damaged;
    }
    detail = "no end of central directory record";
    return Located::NotAnArchive;
}

const unsigned char *DirectoryWindow::bytesAt(std::uint64_t offset, std::size_t length) const
{
    // Reading at least 256 KiB at a time saves calls to read across runs of small records. The
    // window is clamped to m_end, and a request past m_end gives null.
    constexpr std::size_t WindowSize = 256 * 1024;
    if (offset > m_end || length > m_end - offset)
        return nullptr;
    if (offset >= m_start && offset + length <= m_start + m_bytes.size())
        return m_bytes.data() + (offset - m_start);
    const std::size_t want =
        std::size_t(std::min<std::uint64_t>(std::max(length, WindowSize), m_end - offset));
    m_bytes.resize(want);
    if (!m_read(offset, m_bytes.data(), want)) {
        m_bytes.clear();
        return nullptr;
    }
    m_start = offset;
    return m_bytes.data();
}

const unsigned char *DirectoryWindow::recordAt(std::uint64_t offset, std::uint64_t &length) const
{
    const unsigned char *p = bytesAt(offset, CentralHeaderSize);
    if (!p || Le32(p) != CentralHeaderSignature)
        return nullptr;
    // The fixed header is read first to learn the record's full length; the whole record is then
    // fetched, which may move the window.
    length = CentralRecordLength(p);
    return bytesAt(offset, std::size_t(length));
}

const unsigned char *RecordWalk::next(std::uint64_t &offset, std::uint64_t &length)
{
    if (m_at >= m_directory.end)
        return nullptr;
    const unsigned char *p = m_window.recordAt(m_at, length);
    if (!p)
        return nullptr;
    offset = m_at;
    m_at += length;
    ++m_read;
    return p;
}

bool RecordWalk::filled() const
{
    const Directory &d = m_directory;
    // A non-empty directory from which no record could be read never counts as filled.
    if (m_read == 0 && !d.empty)
        return false;
    // The plain end record stores its count in 16 bits, so only the low 16 bits of the records
    // read are compared: 65537 records read match a stated count of 1.
    return m_at == d.end || m_at - d.start == d.size ||
           (d.zip64 ? m_read == d.count : (m_read & 0xFFFF) == d.count);
}

std::string RecordWalk::breakDescription() const
{
    const Directory &d = m_directory;
    const std::string promises = "its end record promises " + plural(d.count, "entry", "entries");
    if (m_read == 0)
        return "damaged central directory record (" + promises + ", none can be read)";
    std::string text =
        "the central directory breaks off at byte " + std::to_string(m_at) + ", after ";
    if (d.count > m_read)
        text += std::to_string(m_read) + " of the " + plural(d.count, "entry", "entries") +
                " its end record promises; " + plural(d.count - m_read, "entry is", "entries are") +
                " lost";
    else
        text += plural(m_read, "entry", "entries") + ", short of its end at byte " +
                std::to_string(d.end) + " (" + promises + "); the entries after the break are lost";
    return text;
}

} // namespace zipformat
