#pragma once

#include "archivemap.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct libdeflate_decompressor;
struct inflate_state;

// The reasons shared by every way of reading an entry.
std::string PastDeclaredSize(uint64_t declared);
std::string ShortOfDeclaredSize(uint64_t declared);

// Reads a plain entry (stored or deflated, not encrypted) straight from the archive file, with
// the checks libzip would make: never past the declared size, the size reached, the CRC.
// Faster than libzip's layered reading: an entry of up to 4 MiB either way is read and
// inflated whole by a faster inflater; a larger one is streamed in big pieces, so memory
// stays flat.
class PlainEntryReader
{
public:
    PlainEntryReader();
    PlainEntryReader(const PlainEntryReader &) = delete;
    PlainEntryReader &operator=(const PlainEntryReader &) = delete;
    ~PlainEntryReader();

    static bool handles(uint16_t method);

    // Gets the bytes in order; returns false to stop (having reported its own problem).
    using Consumer = std::function<bool(const char *data, size_t length)>;
    // True when the whole entry was read and checked. Else `status` is the UnzipStatus of the
    // problem and `reason` says what it was, or `status` is 0 when the consumer stopped.
    // Bytes handed to the consumer before a failure are not to be kept.
    bool read(const ArchiveFile &file, const CentralEntry &entry, const Consumer &consume,
              int &status, std::string &reason);
    // After a successful read: the stored bytes were exactly one whole stream, nothing
    // after its end.
    bool lastWasSound() const { return m_sound; }

private:
    bool readWhole(const ArchiveFile &file, const CentralEntry &entry, const Consumer &consume,
                   int &status, std::string &reason);
    bool readStreamed(const ArchiveFile &file, const CentralEntry &entry, const Consumer &consume,
                      int &status, std::string &reason);

    // Kept from one entry to the next, grown when needed, never cleared.
    class Buffer
    {
    public:
        char *room(size_t size);

    private:
        std::unique_ptr<char[]> m_data;
        size_t m_size = 0;
    };
    struct InflaterFree
    {
        void operator()(libdeflate_decompressor *d) const;
    };

    struct StreamInflaterFree
    {
        void operator()(inflate_state *s) const;
    };

    Buffer m_input;
    Buffer m_output;
    std::unique_ptr<libdeflate_decompressor, InflaterFree> m_inflater;
    std::unique_ptr<inflate_state, StreamInflaterFree> m_streamInflater; // 200 KB of state
    bool m_sound = false;
};
