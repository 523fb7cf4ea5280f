#pragma once

#include "archivemap.h"
#include "plainentry.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Reads an entry of a method that PlainEntryReader leaves aside (Deflate64, bzip2, LZMA,
// zstd, xz), not encrypted, straight from the archive file, with the same checks: never
// past the declared size, the size reached, the CRC. Compressed bytes are read in pieces
// of 256 KiB and bytes are handed on in pieces of at most 256 KiB, so memory stays flat.
class DecodedEntryReader
{
public:
    DecodedEntryReader();
    ~DecodedEntryReader();

    static bool handles(uint16_t method);

    using Consumer = PlainEntryReader::Consumer;
    // True when the whole entry was read and checked. Else `status` is the UnzipStatus of the
    // problem and `reason` says what it was, or `status` is 0 when the consumer stopped.
    // Bytes handed to the consumer before a failure are not to be kept.
    bool read(const ArchiveFile &file, const CentralEntry &entry, const Consumer &consume,
              int &status, std::string &reason);

private:
    std::unique_ptr<unsigned char[]> m_input;
    std::unique_ptr<unsigned char[]> m_output;
};
