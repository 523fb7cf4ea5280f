#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Decoders of one entry's compressed bytes for the methods beyond stored and deflated:
// Deflate64 (9), bzip2 (12), LZMA (14), zstd (93), xz (95), and deflate (8) alike.
// Input and output go in pieces of any size; each decoder's memory is bounded whatever
// the data claims.
class EntryDecoder
{
public:
    enum class Step {
        More,  // call again: with the next piece when all input was used, else with more room
        Ended, // the stream is complete; bytes after it are not read
        Failed // status() and reason() say why; every later call fails too
    };

    virtual ~EntryDecoder();

    // Takes bytes from `input` and writes at most `room` bytes to `output`; `used` and
    // `produced` say how many. `last`: no input follows this piece.
    Step decode(const unsigned char *input, size_t length, bool last, unsigned char *output,
                size_t room, size_t &used, size_t &produced);

    // An UnzipStatus: UnzipDataDamaged, UnzipUnsupportedMethod (more memory needed than
    // allowed), UnzipSizeMismatch (an LZMA stream without end marker that goes on past the
    // size it was given) or UnzipInternalError.
    int status() const { return m_status; }
    // "damaged data (...)", "needs more memory than allowed (N MiB)", ...
    const std::string &reason() const { return m_reason; }

protected:
    // The same contract as decode(), which adds the checks common to all: input that ends
    // before the stream, a decoder that makes no progress, calls after the end.
    virtual Step run(const unsigned char *input, size_t length, bool last, unsigned char *output,
                     size_t room, size_t &used, size_t &produced) = 0;
    Step fail(int status, const std::string &reason);
    Step damaged(const std::string &what);
    Step tooMuchMemory(uint64_t limit);

private:
    bool m_ended = false;
    int m_status = 0;
    std::string m_reason;
};

// The most any decoder may allocate for an LZMA or xz dictionary.
const uint64_t DecoderMemoryLimit = uint64_t(256) << 20;
// The largest zstd window accepted (2^27: 128 MiB).
const int ZstdWindowLogMax = 27;

// The method's short name, as listings show it ("Deflate64", "Implode", "Method 42").
std::string CompressionMethodName(uint16_t method);
// "compression method not supported (NAME)".
std::string UnsupportedMethodReason(uint16_t method);
bool CanDecode(uint16_t method);
// A decoder for one entry, or null when the method is not decoded here. LZMA needs the
// entry's general-purpose flags (bit 1: an end marker) and its declared uncompressed size.
std::unique_ptr<EntryDecoder> MakeEntryDecoder(uint16_t method, uint16_t flags,
                                               uint64_t uncompressedSize);
