/*
 * Streams one compressed entry through an EntryDecoder from MakeEntryDecoder. Compressed bytes are
 * read from the archive in 256 KiB pieces into a reusable input buffer, then decoded into a
 * reusable output buffer. Each decoded piece is checksummed with libdeflate's CRC-32 and handed to
 * the consumer. Once the decoder ends, the total must equal the declared size and the CRC must
 * match. Failures set status and reason through Fail; a consumer refusal returns false with status
 * still UnzipOk.
 */
#include "decodedentry.h"

#include "decoders.h"
#include "unzip/unzip32.h"

#include <libdeflate.h>

#include <algorithm>

namespace {
const size_t Piece = 256 * 1024;
const uint16_t EncryptedFlag = 1 << 0;

bool Fail(int &status, std::string &reason, int failure, const std::string &why)
{
    status = failure;
    reason = why;
    return false;
}
} // namespace

DecodedEntryReader::DecodedEntryReader() = default;
DecodedEntryReader::~DecodedEntryReader() = default;

bool DecodedEntryReader::handles(uint16_t method)
{
    // Methods the plain reader covers are left to it, so each method has one reader.
    return CanDecode(method) && !PlainEntryReader::handles(method);
}

bool DecodedEntryReader::read(const ArchiveFile &file, const CentralEntry &entry,
                              const Consumer &consume, int &status, std::string &reason)
{
    status = UnzipOk;
    // Its bytes would be cipher text here.
    if (entry.flags & EncryptedFlag)
        return Fail(status, reason, UnzipUnsupportedMethod, "encryption method not supported");
    std::unique_ptr<EntryDecoder> decoder =
        MakeEntryDecoder(entry.method, entry.flags, entry.uncompressedSize);
    if (!decoder)
        return Fail(status, reason, UnzipUnsupportedMethod, UnsupportedMethodReason(entry.method));
    // Allocated on the first read and reused by later reads on the same reader.
    if (!m_input) {
        m_input.reset(new unsigned char[Piece]);
        m_output.reset(new unsigned char[Piece]);
    }
    const uint64_t declared = entry.uncompressedSize;
    uint64_t readSoFar = 0;
    size_t inputLength = 0;
    size_t inputUsed = 0;
    uint64_t total = 0;
    uint32_t crc = 0;
    for (;;) {
        // Refills only after the current piece is fully consumed and compressed bytes remain;
        // otherwise the decoder gets the unconsumed rest of the piece again.
        if (inputUsed == inputLength && readSoFar < entry.compressedSize) {
            const size_t n = size_t(std::min<uint64_t>(Piece, entry.compressedSize - readSoFar));
            if (!file.read(entry.dataOffset + readSoFar, m_input.get(), n))
                return Fail(status, reason, UnzipDataDamaged, "damaged data (cannot be read)");
            readSoFar += n;
            inputLength = n;
            inputUsed = 0;
        }
        // One byte past the declared size is enough to know that it lies.
        const uint64_t left = declared - total;
        // With 1000 bytes declared and 1000 produced, left is 0 and room is 1, so any further byte
        // exceeds left and fails below; with 1 MiB left, room is a full piece.
        const size_t room = left >= Piece ? Piece : size_t(left) + 1;
        size_t used = 0;
        size_t produced = 0;
        // The input counts as last once every compressed byte has been read.
        const EntryDecoder::Step step = decoder->decode(
            m_input.get() + inputUsed, inputLength - inputUsed, readSoFar == entry.compressedSize,
            m_output.get(), room, used, produced);
        inputUsed += used;
        if (step == EntryDecoder::Step::Failed)
            return Fail(status, reason, decoder->status(), decoder->reason());
        if (produced > left)
            return Fail(status, reason, UnzipSizeMismatch, PastDeclaredSize(declared));
        // Checksummed before the consumer sees it, so a refusing consumer does not skew the CRC.
        crc = uint32_t(libdeflate_crc32(crc, m_output.get(), produced));
        total += produced;
        // A consumer refusal stops the read with status left at UnzipOk.
        if (produced && !consume(reinterpret_cast<const char *>(m_output.get()), produced))
            return false;
        if (step == EntryDecoder::Step::Ended)
            break;
    }
    if (total != declared)
        return Fail(status, reason, UnzipSizeMismatch, ShortOfDeclaredSize(declared));
    if (crc != entry.crc)
        return Fail(status, reason, UnzipCrcMismatch, "fails its CRC check");
    return true;
}
