/*
 * Reads a stored or deflated entry from an ArchiveFile, checks its length and CRC against the
 * central entry, and hands the bytes to a consumer. When both sizes are within 4 MiB, readWhole
 * reads all compressed bytes at once and inflates them with one libdeflate call into a buffer of
 * the declared size. Larger entries go through readStreamed, which reads 256 KiB chunks, inflates
 * them with ISA-L and passes each output chunk on as soon as it is checked. Buffers and
 * decompressors live in the reader and are reused across entries. Every failure sets status and
 * reason, and m_sound records whether the compressed data ended exactly at its declared size.
 */
#include "plainentry.h"

#include "unzip/unzip32.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>

namespace {
const uint16_t Stored = 0;
const uint16_t Deflated = 8;
// Up to 4 MiB, for both sizes, an entry is held and inflated in one piece.
const uint64_t WholeEntryLimit = 4 << 20;
const size_t StreamChunk = 256 * 1024;

// Sets status and reason and returns false, so each failure is one return statement.
bool Fail(int &status, std::string &reason, int failure, const std::string &why)
{
    status = failure;
    reason = why;
    return false;
}

} // namespace

std::string PastDeclaredSize(uint64_t declared)
{
    return "inflates past its declared size of " + std::to_string(declared) + " bytes";
}

std::string ShortOfDeclaredSize(uint64_t declared)
{
    return "shorter than its declared size of " + std::to_string(declared) + " bytes";
}

char *PlainEntryReader::Buffer::room(size_t size)
{
    // The buffer only grows. A larger request drops the old content, and a smaller one reuses the
    // buffer as it is.
    if (size > m_size) {
        m_data.reset(new char[size]);
        m_size = size;
    }
    return m_data.get();
}

void PlainEntryReader::InflaterFree::operator()(libdeflate_decompressor *d) const
{
    libdeflate_free_decompressor(d);
}

void PlainEntryReader::StreamInflaterFree::operator()(inflate_state *s) const
{
    delete s;
}

PlainEntryReader::PlainEntryReader() = default;
PlainEntryReader::~PlainEntryReader() = default;

bool PlainEntryReader::handles(uint16_t method)
{
    return method == Stored || method == Deflated;
}

bool PlainEntryReader::read(const ArchiveFile &file, const CentralEntry &entry,
                            const Consumer &consume, int &status, std::string &reason)
{
    status = UnzipOk;
    // Stored data has no end marker of its own, so it counts as sound; for deflate this is set
    // from where the stream ended.
    m_sound = entry.method == Stored;
    // Both sizes must fit, since the whole compressed data and the whole output are held in memory
    // together.
    if (entry.compressedSize <= WholeEntryLimit && entry.uncompressedSize <= WholeEntryLimit)
        return readWhole(file, entry, consume, status, reason);
    return readStreamed(file, entry, consume, status, reason);
}

bool PlainEntryReader::readWhole(const ArchiveFile &file, const CentralEntry &entry,
                                 const Consumer &consume, int &status, std::string &reason)
{
    const uint64_t declared = entry.uncompressedSize;
    const size_t compressed = size_t(entry.compressedSize);
    // The extra byte keeps the request above zero, so an empty entry still gets a buffer.
    char *input = m_input.room(compressed + 1);
    if (!file.read(entry.dataOffset, input, compressed))
        return Fail(status, reason, UnzipDataDamaged, "damaged data (cannot be read)");
    const char *data = input;
    size_t length = compressed;
    if (entry.method == Deflated) {
        if (!m_inflater)
            m_inflater.reset(libdeflate_alloc_decompressor());
        if (!m_inflater)
            return Fail(status, reason, UnzipInternalError, "cannot start decompression");
        // The output room is exactly the declared size, so data that would inflate further yields
        // INSUFFICIENT_SPACE.
        char *output = m_output.room(size_t(declared) + 1);
        size_t consumed = 0;
        // Because the actual output count is asked for, libdeflate reports short output as success
        // with a smaller `length`, which is caught below.
        switch (libdeflate_deflate_decompress_ex(m_inflater.get(), input, compressed, output,
                                                 size_t(declared), &consumed, &length)) {
        case LIBDEFLATE_SUCCESS:
            break;
        case LIBDEFLATE_INSUFFICIENT_SPACE:
            return Fail(status, reason, UnzipSizeMismatch, PastDeclaredSize(declared));
        default:
            return Fail(status, reason, UnzipDataDamaged, "damaged data (invalid deflate data)");
        }
        data = output;
        // Sound only if the stream used every compressed byte. Trailing bytes leave it false, but
        // the entry is still accepted.
        m_sound = consumed == compressed;
    }
    // For stored data `length` is the compressed size, so these checks also catch stored sizes
    // that disagree.
    if (length > declared)
        return Fail(status, reason, UnzipSizeMismatch, PastDeclaredSize(declared));
    if (length < declared)
        return Fail(status, reason, UnzipSizeMismatch, ShortOfDeclaredSize(declared));
    if (libdeflate_crc32(0, data, length) != entry.crc)
        return Fail(status, reason, UnzipCrcMismatch, "fails its CRC check");
    // If the consumer refuses, false is returned with status still UnzipOk.
    return consume(data, length);
}

bool PlainEntryReader::readStreamed(const ArchiveFile &file, const CentralEntry &entry,
                                    const Consumer &consume, int &status, std::string &reason)
{
    const uint64_t declared = entry.uncompressedSize;
    const bool deflated = entry.method == Deflated;
    char *input = m_input.room(StreamChunk);
    // Stored data is passed on straight from the input buffer.
    char *output = deflated ? m_output.room(StreamChunk) : input;
    // ISA-L's inflater streams several times faster than zlib's and keeps the CRC as it goes.
    if (deflated && !m_streamInflater)
        m_streamInflater.reset(new inflate_state);
    inflate_state *z = m_streamInflater.get();
    if (deflated) {
        // Reset for each entry. ISAL_GZIP_NO_HDR takes raw deflate and makes the inflater keep a
        // CRC-32 of what it outputs.
        isal_inflate_init(z);
        z->crc_flag = ISAL_GZIP_NO_HDR;
    }
    uint64_t readSoFar = 0;
    uint64_t total = 0;
    uint32_t crc = 0;
    uint32_t pending = 0; // stored: bytes read and not yet handed on
    for (bool ended = false; !ended;) {
        // Deflate reads more only once the inflater has used all its input; stored data reads as
        // soon as the last chunk was handed on.
        const bool needInput = deflated ? z->avail_in == 0 : pending == 0;
        if (needInput && readSoFar < entry.compressedSize) {
            const size_t n =
                size_t(std::min<uint64_t>(StreamChunk, entry.compressedSize - readSoFar));
            if (!file.read(entry.dataOffset + readSoFar, input, n))
                return Fail(status, reason, UnzipDataDamaged, "damaged data (cannot be read)");
            readSoFar += n;
            if (deflated) {
                z->next_in = reinterpret_cast<uint8_t *>(input);
                z->avail_in = uint32_t(n);
            } else {
                pending = uint32_t(n);
            }
        }
        size_t produced = 0;
        if (!deflated) {
            produced = pending;
            pending = 0;
            // Stored data ends once the whole compressed size has been read.
            ended = readSoFar == entry.compressedSize;
            crc = uint32_t(libdeflate_crc32(crc, output, produced));
        } else {
            // One byte past the declared size is enough to know that it lies.
            const size_t room = size_t(std::min<uint64_t>(StreamChunk, declared - total + 1));
            z->next_out = reinterpret_cast<uint8_t *>(output);
            z->avail_out = uint32_t(room);
            const int result = isal_inflate(z);
            produced = room - z->avail_out;
            if (result < 0)
                return Fail(status, reason, UnzipDataDamaged,
                            "damaged data (invalid deflate data)");
            ended = z->block_state == ISAL_BLOCK_FINISH;
            // Unfinished, with nothing produced, no input left and nothing more to read: without
            // this check the loop would never end.
            if (!ended && produced == 0 && z->avail_in == 0 && readSoFar == entry.compressedSize)
                return Fail(status, reason, UnzipDataDamaged,
                            "damaged data (compressed data ends early)");
        }
        // Example: with 300 KiB declared and 256 KiB so far, room is 44 KiB plus one. Filling it
        // exceeds the 44 KiB left, so the entry fails before the extra byte reaches the consumer.
        if (produced > declared - total)
            return Fail(status, reason, UnzipSizeMismatch, PastDeclaredSize(declared));
        total += produced;
        // Chunks reach the consumer before the total and CRC are known, so a failure found later
        // follows bytes already consumed.
        if (!consume(output, produced))
            return false;
    }
    if (total != declared)
        return Fail(status, reason, UnzipSizeMismatch, ShortOfDeclaredSize(declared));
    // For deflate, ISA-L's running CRC replaces the local one, which only stored data updates.
    if (deflated)
        crc = z->crc;
    if (crc != entry.crc)
        return Fail(status, reason, UnzipCrcMismatch, "fails its CRC check");
    // Bytes the inflater took in but did not need lie after the end of the stream.
    if (deflated)
        m_sound =
            z->avail_in + uint32_t(z->read_in_length / 8) == 0 && readSoFar == entry.compressedSize;
    return true;
}
