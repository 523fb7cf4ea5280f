// Fuzz target: each decoder of the unzip library fed a stream in pieces of random sizes,
// with little room for its output, against the same stream decoded in one call. Both must
// end the same way with the same bytes.
//
// Input: byte 0 picks the method, byte 1 is the entry's flags (bit 1: an LZMA end marker),
// bytes 2-5 the declared size (LZMA without end marker), bytes 6-7 seed the piece sizes;
// the stream follows.
#include "unzip/library/decoders.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
const uint16_t Methods[] = {8, 9, 12, 14, 93, 95};
const size_t OutputCap = 1 << 20; // enough to compare, small enough to stay fast

struct Outcome
{
    EntryDecoder::Step step = EntryDecoder::Step::More;
    std::vector<unsigned char> output;
    bool capped = false;
};

[[noreturn]] void Finding(const std::string &what)
{
    std::fprintf(stderr, "FINDING: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// Piece sizes from a small generator: mostly tiny, sometimes large.
class Pieces
{
public:
    explicit Pieces(uint32_t seed) : m_state(seed * 2654435761u + 1) {}
    size_t next(size_t most)
    {
        m_state = m_state * 1103515245u + 12345u;
        const uint32_t r = m_state >> 8;
        const size_t size = (r & 3) == 0 ? 1 + r % 4096 : 1 + r % 17;
        return std::min(size, most);
    }

private:
    uint32_t m_state;
};

Outcome Decode(uint16_t method, uint16_t flags, uint64_t declared, const unsigned char *stream,
               size_t length, const uint32_t *seed)
{
    Outcome o;
    std::unique_ptr<EntryDecoder> decoder = MakeEntryDecoder(method, flags, declared);
    if (!decoder)
        Finding("no decoder for method " + std::to_string(method));
    Pieces pieces(seed ? *seed : 0);
    size_t at = 0;
    size_t piece = seed ? pieces.next(length) : length;
    int idle = 0;
    while (o.step == EntryDecoder::Step::More) {
        if (o.output.size() >= OutputCap) {
            o.capped = true;
            break;
        }
        const size_t room =
            seed ? pieces.next(OutputCap - o.output.size()) : OutputCap - o.output.size();
        const size_t before = o.output.size();
        o.output.resize(before + room);
        size_t used = 0, produced = 0;
        const bool last = at + piece == length;
        o.step = decoder->decode(stream + at, piece, last, o.output.data() + before, room, used,
                                 produced);
        o.output.resize(before + produced);
        if (used > piece || produced > room)
            Finding("a decoder overstated what it used or produced");
        at += used;
        piece -= used;
        if (piece == 0 && at < length)
            piece = seed ? pieces.next(length - at) : length - at;
        idle = used == 0 && produced == 0 ? idle + 1 : 0;
        if (idle > 1000)
            Finding("a decoder makes no progress and does not fail");
    }
    return o;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8)
        return 0;
    const uint16_t method = Methods[data[0] % (sizeof Methods / sizeof Methods[0])];
    const uint16_t flags = data[1];
    uint32_t declared = 0;
    std::memcpy(&declared, data + 2, 4);
    const uint32_t seed = uint32_t(data[6]) | uint32_t(data[7]) << 8;
    const unsigned char *stream = data + 8;
    const size_t length = size - 8;

    const Outcome whole = Decode(method, flags, declared, stream, length, nullptr);
    const Outcome parts = Decode(method, flags, declared, stream, length, &seed);
    const size_t common = std::min(whole.output.size(), parts.output.size());
    if (!std::equal(whole.output.begin(), whole.output.begin() + std::ptrdiff_t(common),
                    parts.output.begin()))
        Finding("the bytes differ, method " + std::to_string(method));
    if (whole.capped || parts.capped)
        return 0;
    if (whole.step != parts.step)
        Finding("one call " +
                std::string(whole.step == EntryDecoder::Step::Ended ? "ends" : "fails") +
                ", in pieces it " + (parts.step == EntryDecoder::Step::Ended ? "ends" : "fails") +
                ", method " + std::to_string(method));
    if (whole.step == EntryDecoder::Step::Ended && whole.output.size() != parts.output.size())
        Finding("the lengths differ, method " + std::to_string(method));
    return 0;
}
