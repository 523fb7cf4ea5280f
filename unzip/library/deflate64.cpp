/*
 * Streaming inflater for deflate and, when constructed with deflate64 true, Deflate64. inflate()
 * first hands the caller bytes already decoded into m_buffer, then calls decodeSome() for more.
 * decodeSome() is a resumable state machine over block headers, stored blocks, table descriptions
 * and compressed symbols, the last handled by decodeSymbols(). Bits are held LSB first in
 * m_bits/m_count, and m_in/m_inEnd point into the caller's piece only during one inflate() call,
 * so input may be split anywhere. The buffer keeps the last Window bytes as history; slide() moves
 * them to the front once decoding reaches Capacity and all output is delivered.
 */
#include "deflate64.h"

#include <algorithm>
#include <cstring>

namespace {
// History kept for back references: the largest Deflate64 distance, 49153 plus 14 extra bits
// (16383), is 65536.
const size_t Window = 65536;
// Decoding runs ahead of the caller by up to this much, so history moves seldom.
const size_t Capacity = Window + 256 * 1024;
// Matches are copied eight bytes at a time and may run past their end by up to seven.
const size_t Slack = 16;

const unsigned FastBits = Deflate64Inflater::Code::FastBits;
const unsigned FastMask = (1u << FastBits) - 1;
const unsigned MaxCodeLength = 15;
const unsigned LiteralCodes = 286;
const unsigned EndOfBlock = 256;

// Row 1 is Deflate64, where the last length code (285) means 3 plus 16 extra bits, 3..65538,
// instead of deflate's fixed 258.
const uint16_t LengthBase[2][29] = {
    {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258},
    {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3}};
const uint8_t LengthExtra[2][29] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16}};
// Codes 30 and 31 reach up to 65536 and are accepted only for Deflate64; deflate stops at 30
// codes.
const uint32_t DistanceBase[32] = {1,    2,    3,    4,     5,     7,     9,     13,
                                   17,   25,   33,   49,    65,    97,    129,   193,
                                   257,  385,  513,  769,   1025,  1537,  2049,  3073,
                                   4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
const uint8_t DistanceExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                   7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which the 3-bit lengths of the code length alphabet are stored.
const uint8_t CodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                     11, 4,  12, 3, 13, 2, 14, 1, 15};

using Code = Deflate64Inflater::Code;

enum class Built { Ok, OverSubscribed, Incomplete };

// Deflate stores Huffman codes first bit first in an LSB-first stream, so a table indexed by the
// raw bits needs the reversed code; Reversed(6, 3) turns 110 into 011, that is 3.
unsigned Reversed(unsigned code, unsigned length)
{
    unsigned r = 0;
    for (unsigned i = 0; i < length; ++i, code >>= 1)
        r = (r << 1) | (code & 1);
    return r;
}

// `lone`: a code of a single symbol (one bit long) or of none is allowed, as encoders write
// one for a block with a single distance, or none at all.
Built Build(Code &c, const uint8_t *lengths, unsigned n, bool lone)
{
    // Builds a canonical code with symbols sorted by length, then by value; lengths 2, 1, 3, 3 for
    // symbols 0..3 give symbol 1 = 0, symbol 0 = 10, symbol 2 = 110, symbol 3 = 111.
    std::fill(std::begin(c.count), std::end(c.count), 0);
    for (unsigned i = 0; i < n; ++i)
        ++c.count[lengths[i]];
    // Length 0 marks an unused symbol, which takes no code space.
    c.count[0] = 0;
    // `left` counts codes still free at each length: it doubles per length and loses the codes
    // used; below zero, more codes were given than fit. For lengths 2, 1, 3, 3 it goes 1, 1, 0.
    int left = 1;
    unsigned total = 0;
    for (unsigned len = 1; len <= MaxCodeLength; ++len) {
        left = (left << 1) - c.count[len];
        if (left < 0)
            return Built::OverSubscribed;
        total += c.count[len];
    }
    // Other leftover space means some bit patterns decode to nothing, which is rejected.
    if (left > 0 && !(lone && (total == 0 || (total == 1 && c.count[1] == 1))))
        return Built::Incomplete;

    unsigned code = 0;
    unsigned index = 0;
    uint16_t next[16];
    for (unsigned len = 1; len <= MaxCodeLength; ++len) {
        // `code` is the first canonical code of this length; the next length starts at (code +
        // count) doubled.
        c.firstCode[len] = uint16_t(code);
        c.firstIndex[len] = uint16_t(index);
        next[len] = uint16_t(index);
        index += c.count[len];
        code = (code + c.count[len]) << 1;
    }
    // next[] hands out slots so symbols of one length keep ascending order.
    for (unsigned i = 0; i < n; ++i)
        if (lengths[i])
            c.symbols[next[lengths[i]]++] = uint16_t(i);

    // Each slot whose low len bits match a short code gets symbol | len << 16; j steps by 1 << len
    // to cover every value of the higher bits. An entry is never zero, as len is at least 1, so
    // zero marks slots without a short code.
    std::fill(std::begin(c.fast), std::end(c.fast), 0);
    for (unsigned len = 1; len <= FastBits; ++len) {
        for (unsigned k = 0; k < c.count[len]; ++k) {
            const uint32_t entry = c.symbols[c.firstIndex[len] + k] | (len << 16);
            for (unsigned j = Reversed(c.firstCode[len] + k, len); j <= FastMask; j += 1u << len)
                c.fast[j] = entry;
        }
    }
    return Built::Ok;
}

enum class Decoded { Ok, Short, Invalid };

// Short: more bits than `count` are needed (those above it may be zero or not yet real).
inline Decoded Decode(const Code &c, uint64_t bits, unsigned count, unsigned &symbol,
                      unsigned &length)
{
    const uint32_t entry = c.fast[bits & FastMask];
    if (entry) {
        length = entry >> 16;
        symbol = entry & 0xFFFF;
        return length <= count ? Decoded::Ok : Decoded::Short;
    }
    // No code of up to FastBits matches what is there, so the code is longer or invalid.
    if (count <= FastBits)
        return Decoded::Short;
    // Rebuild the first FastBits bits MSB first, then add one bit per length and check whether the
    // code falls in that length's canonical range [firstCode, firstCode + count).
    unsigned code = Reversed(unsigned(bits & FastMask), FastBits);
    for (unsigned len = FastBits + 1; len <= MaxCodeLength; ++len) {
        if (len > count)
            return Decoded::Short;
        code = (code << 1) | unsigned((bits >> (len - 1)) & 1);
        const int offset = int(code) - int(c.firstCode[len]);
        if (offset >= 0 && offset < int(c.count[len])) {
            symbol = c.symbols[c.firstIndex[len] + offset];
            length = len;
            return Decoded::Ok;
        }
    }
    return Decoded::Invalid;
}

// Assembles little-endian whatever the host byte order.
inline uint64_t LoadLittle64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// With distance 8 or more each 8-byte block reads only bytes already written, and the last block
// may write up to 7 bytes past dst + n, which Slack allows for.
inline void CopyMatch(unsigned char *dst, size_t distance, size_t n)
{
    const unsigned char *src = dst - distance;
    if (distance >= 8) {
        for (unsigned char *end = dst + n; dst < end; dst += 8, src += 8)
            std::memcpy(dst, src, 8);
    } else if (distance == 1) {
        std::memset(dst, *src, n);
    } else {
        for (size_t i = 0; i < n; ++i)
            dst[i] = src[i];
    }
}

const char *BuildError(Built built, const char *overSubscribed, const char *incomplete)
{
    return built == Built::OverSubscribed ? overSubscribed : incomplete;
}
} // namespace

Deflate64Inflater::Deflate64Inflater(bool deflate64)
    : m_deflate64(deflate64), m_buffer(new unsigned char[Capacity + Slack]),
      m_fixedLiterals(new Code), m_fixedDistances(new Code), m_literals(new Code),
      m_distances(new Code), m_lengthCodes(new Code)
{
    // The fixed code of block type 1: literal/length lengths 8, 9, 7, 8 over four ranges and 32
    // distance codes of length 5; both are complete, so no lone case is needed.
    uint8_t lengths[288];
    std::fill(lengths, lengths + 144, 8);
    std::fill(lengths + 144, lengths + 256, 9);
    std::fill(lengths + 256, lengths + 280, 7);
    std::fill(lengths + 280, lengths + 288, 8);
    Build(*m_fixedLiterals, lengths, 288, false);
    std::fill(lengths, lengths + 32, 5);
    Build(*m_fixedDistances, lengths, 32, false);
}

Deflate64Inflater::~Deflate64Inflater() = default;

// Keeps the first reason. Returns true so decodeSome() can `return fail(...)` without reporting
// starvation; inflate() then sees Failed at the top of its loop.
bool Deflate64Inflater::fail(const char *why)
{
    if (m_state != State::Failed) {
        m_state = State::Failed;
        m_error = why;
    }
    return true;
}

// Pulls whole bytes until at least `bits` are held; false when the piece runs out, keeping the
// bytes taken so far.
bool Deflate64Inflater::need(unsigned bits)
{
    while (m_count < bits) {
        if (m_in == m_inEnd)
            return false;
        m_bits |= uint64_t(*m_in++) << m_count;
        m_count += 8;
    }
    return true;
}

void Deflate64Inflater::slide()
{
    // Called only with m_pos == Capacity and everything flushed, so nothing undelivered is lost
    // and the last Window bytes become the history.
    std::memmove(m_buffer.get(), m_buffer.get() + m_pos - Window, Window);
    m_pos = m_flushed = Window;
}

Deflate64Inflater::Result Deflate64Inflater::inflate(const unsigned char *input, size_t length,
                                                     bool last, unsigned char *output, size_t room,
                                                     size_t &used, size_t &produced)
{
    used = 0;
    produced = 0;
    m_in = input;
    m_inEnd = input + length;
    // Set when the last decodeSome() found the input used up.
    bool starved = false;
    Result result = Result::More;
    for (;;) {
        if (m_state == State::Failed) {
            result = Result::Failed;
            break;
        }
        // Delivers decoded bytes before decoding more, so the buffer is drained before it can
        // slide.
        const size_t n = std::min(m_pos - m_flushed, room - produced);
        if (n) {
            std::memcpy(output + produced, m_buffer.get() + m_flushed, n);
            m_flushed += n;
            produced += n;
        }
        if (m_flushed < m_pos)
            break; // no more room
        // Ended only once every decoded byte has been delivered.
        if (m_state == State::Done) {
            result = Result::Ended;
            break;
        }
        // Whatever the starved decode produced has just been flushed; if no piece follows, the
        // stream is cut short, otherwise More returns with the whole piece used.
        if (starved) {
            if (last) {
                fail("compressed data ends early");
                result = Result::Failed;
            }
            break;
        }
        if (produced == room)
            break;
        // Full buffer with all of it flushed: keep only the history.
        if (m_pos == Capacity)
            slide();
        starved = !decodeSome();
    }
    used = size_t(m_in - input);
    // What lies above the bits held is read again from the next piece.
    m_bits &= m_count ? ~uint64_t(0) >> (64 - m_count) : 0;
    m_in = m_inEnd = nullptr;
    return result;
}

// Returns false only when input runs out; true when the buffer is full, the stream ended or
// failed. Each state consumes nothing it cannot finish, or records progress in members such as
// m_index, m_storedLeft or m_matchLeft, so a call with the next piece resumes.
bool Deflate64Inflater::decodeSome()
{
    for (;;) {
        if (m_pos == Capacity)
            return true;
        switch (m_state) {
        case State::Done:
        case State::Failed:
            return true;
        case State::Header: {
            if (!need(3))
                return false;
            // BFINAL bit, then the 2-bit block type.
            m_final = m_bits & 1;
            const unsigned type = unsigned(m_bits >> 1) & 3;
            m_bits >>= 3;
            m_count -= 3;
            if (type == 0) {
                m_state = State::StoredHeader;
            } else if (type == 1) {
                m_literalCode = m_fixedLiterals.get();
                m_distanceCode = m_fixedDistances.get();
                m_state = State::Symbols;
                ++m_usage.fixedBlocks;
            } else if (type == 2) {
                m_state = State::TableSizes;
            } else {
                return fail("invalid block type");
            }
            break;
        }
        case State::StoredHeader: {
            // Stored data starts on a byte boundary, so the bits left in the current byte are
            // dropped; LEN and its complement NLEN follow, 16 bits each.
            m_bits >>= m_count & 7;
            m_count -= m_count & 7;
            if (!need(32))
                return false;
            const uint32_t size = uint32_t(m_bits & 0xFFFF);
            const uint32_t check = uint32_t(m_bits >> 16) & 0xFFFF;
            if (size != (~check & 0xFFFF))
                return fail("stored block length does not match its complement");
            m_bits >>= 32;
            m_count -= 32;
            m_storedLeft = size;
            m_state = State::Stored;
            ++m_usage.storedBlocks;
            break;
        }
        case State::Stored: {
            unsigned char *buffer = m_buffer.get();
            // Whole bytes already held come first; m_count is a multiple of 8 here.
            while (m_storedLeft && m_count && m_pos < Capacity) {
                buffer[m_pos++] = uint8_t(m_bits);
                m_bits >>= 8;
                m_count -= 8;
                --m_storedLeft;
            }
            if (m_storedLeft && !m_count && m_pos < Capacity) {
                // Read straight from the input, past the bit buffer's look-ahead.
                m_bits = 0;
                const size_t n =
                    std::min({size_t(m_storedLeft), Capacity - m_pos, size_t(m_inEnd - m_in)});
                if (n == 0)
                    return false;
                std::memcpy(buffer + m_pos, m_in, n);
                m_in += n;
                m_pos += n;
                m_storedLeft -= uint32_t(n);
            }
            // An empty stored block (LEN 0) reaches here at once.
            if (!m_storedLeft)
                m_state = m_final ? State::Done : State::Header;
            break;
        }
        case State::TableSizes: {
            if (!need(14))
                return false;
            // HLIT, HDIST and HCLEN: raw fields 29, 29, 15 give 286 literal/length, 30 distance
            // and 19 code length codes.
            m_literalCount = 257 + unsigned(m_bits & 31);
            m_distanceCount = 1 + unsigned(m_bits >> 5 & 31);
            m_lengthCodeCount = 4 + unsigned(m_bits >> 10 & 15);
            m_bits >>= 14;
            m_count -= 14;
            // The field allows up to 288, but 286 and 287 are not valid symbols.
            if (m_literalCount > LiteralCodes)
                return fail("too many literal/length codes");
            if (m_distanceCount > (m_deflate64 ? 32u : 30u))
                return fail("too many distance codes");
            std::fill(std::begin(m_lengths), std::end(m_lengths), 0);
            m_index = 0;
            m_state = State::CodeLengthCodes;
            break;
        }
        case State::CodeLengthCodes: {
            // m_index survives a return for more input, so lengths already read are not read
            // again.
            for (; m_index < m_lengthCodeCount; ++m_index) {
                if (!need(3))
                    return false;
                m_lengths[CodeLengthOrder[m_index]] = uint8_t(m_bits & 7);
                m_bits >>= 3;
                m_count -= 3;
            }
            const Built built = Build(*m_lengthCodes, m_lengths, 19, false);
            if (built != Built::Ok)
                return fail(BuildError(built, "over-subscribed code lengths code",
                                       "incomplete code lengths code"));
            std::fill(std::begin(m_lengths), std::end(m_lengths), 0);
            m_index = 0;
            m_state = State::CodeLengths;
            break;
        }
        case State::CodeLengths: {
            // Both codes' lengths form one run, so a repeat may cross from literal/length lengths
            // into distance lengths.
            const unsigned total = m_literalCount + m_distanceCount;
            while (m_index < total) {
                need(MaxCodeLength + 7); // as much as there is; a short code may do
                unsigned symbol = 0, length = 0;
                const Decoded d = Decode(*m_lengthCodes, m_bits, m_count, symbol, length);
                if (d == Decoded::Short)
                    return false;
                if (d == Decoded::Invalid)
                    return fail("invalid code lengths code");
                if (symbol < 16) {
                    m_lengths[m_index++] = uint8_t(symbol);
                    m_bits >>= length;
                    m_count -= length;
                    continue;
                }
                // 16 repeats the previous length 3..6 times (2 bits), 17 writes 3..10 zeros (3
                // bits), 18 writes 11..138 zeros (7 bits); 18 with extra bits 127 gives 138 zeros.
                const unsigned extra = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
                // Nothing is consumed until the symbol and its extra bits are all held, so a retry
                // decodes the symbol again.
                if (length + extra > m_count)
                    return false;
                const unsigned base = symbol == 18 ? 11 : 3;
                const unsigned repeat = base + unsigned(m_bits >> length & ((1u << extra) - 1));
                uint8_t value = 0;
                if (symbol == 16) {
                    if (m_index == 0)
                        return fail("repeated code length with none before");
                    value = m_lengths[m_index - 1];
                }
                if (m_index + repeat > total)
                    return fail("too many code lengths");
                std::fill(m_lengths + m_index, m_lengths + m_index + repeat, value);
                m_index += repeat;
                m_bits >>= length + extra;
                m_count -= length + extra;
            }
            // finishTables() has already called fail(); returning true lets inflate() see it.
            if (!finishTables())
                return true;
            break;
        }
        case State::Symbols:
        case State::Distance:
            if (!decodeSymbols())
                return false;
            break;
        case State::Copy: {
            // The rest of a match that decodeSymbols() clipped at Capacity, continued after the
            // buffer slid.
            const size_t n = std::min(size_t(m_matchLeft), Capacity - m_pos);
            CopyMatch(m_buffer.get() + m_pos, m_distance, n);
            m_pos += n;
            m_matchLeft -= uint32_t(n);
            if (!m_matchLeft)
                m_state = State::Symbols;
            break;
        }
        }
    }
}

bool Deflate64Inflater::finishTables()
{
    // Without a length for symbol 256 the block could never end.
    if (m_lengths[EndOfBlock] == 0) {
        fail("no end-of-block code");
        return false;
    }
    // lone is true here: one distance code of one bit, or none, is allowed.
    Built built = Build(*m_literals, m_lengths, m_literalCount, true);
    if (built != Built::Ok) {
        fail(BuildError(built, "over-subscribed literal/length code",
                        "incomplete literal/length code"));
        return false;
    }
    built = Build(*m_distances, m_lengths + m_literalCount, m_distanceCount, true);
    if (built != Built::Ok) {
        fail(BuildError(built, "over-subscribed distance code", "incomplete distance code"));
        return false;
    }
    m_literalCode = m_literals.get();
    m_distanceCode = m_distances.get();
    m_state = State::Symbols;
    ++m_usage.dynamicBlocks;
    return true;
}

// The hot loop: state kept in locals, as writes to the buffer could alias the members.
bool Deflate64Inflater::decodeSymbols()
{
    unsigned char *const buffer = m_buffer.get();
    const Code &literals = *m_literalCode;
    const Code &distances = *m_distanceCode;
    const uint16_t *const lengthBase = LengthBase[m_deflate64];
    const uint8_t *const lengthExtra = LengthExtra[m_deflate64];
    const unsigned distanceCodes = m_deflate64 ? 32 : 30;
    uint64_t bits = m_bits;
    unsigned count = m_count;
    const unsigned char *in = m_in;
    const unsigned char *const inEnd = m_inEnd;
    size_t pos = m_pos;
    bool starved = false;

    auto refill = [&] {
        if (inEnd - in >= 8) {
            // Takes whole bytes up to 56..63 bits; the rest of the word lies above them.
            bits |= LoadLittle64(in) << count;
            in += (63 - count) >> 3;
            // With count 10, six bytes are taken and count becomes 58; the top six bits hold low
            // bits of a seventh byte not yet consumed, and the next refill ORs the same bits into
            // the same place.
            count |= 56;
        } else {
            while (count <= 56 && in < inEnd) {
                bits |= uint64_t(*in++) << count;
                count += 8;
            }
        }
    };

    // A length is carried over only when a previous call stopped in State::Distance after
    // consuming the length code.
    uint32_t length = m_matchLeft;
    bool haveLength = m_state == State::Distance;
    for (;;) {
        if (!haveLength) {
            if (pos >= Capacity)
                break;
            refill();
            unsigned symbol, n;
            const Decoded d = Decode(literals, bits, count, symbol, n);
            if (d != Decoded::Ok) {
                if (d == Decoded::Short)
                    starved = true;
                else
                    fail("invalid literal/length code");
                break;
            }
            if (symbol < 256) {
                buffer[pos++] = uint8_t(symbol);
                bits >>= n;
                count -= n;
                continue;
            }
            if (symbol == EndOfBlock) {
                bits >>= n;
                count -= n;
                m_state = m_final ? State::Done : State::Header;
                break;
            }
            symbol -= 257;
            // Symbols 286 and 287 exist in the fixed code but are not valid.
            if (symbol >= 29) {
                fail("invalid literal/length code");
                break;
            }
            const unsigned extra = lengthExtra[symbol];
            // Stop without consuming the length code, which will be decoded again with more input.
            if (n + extra > count) {
                starved = true;
                break;
            }
            length = lengthBase[symbol] + uint32_t((bits >> n) & ((1u << extra) - 1));
            bits >>= n + extra;
            count -= n + extra;
        }
        haveLength = false;
        refill();
        unsigned symbol, n;
        const Decoded d = Decode(distances, bits, count, symbol, n);
        // Stop before an incomplete distance; the length is already consumed, so it is saved in
        // m_matchLeft and State::Distance resumes with it.
        if (d == Decoded::Short ||
            (d == Decoded::Ok && symbol < distanceCodes && n + DistanceExtra[symbol] > count)) {
            m_state = State::Distance;
            m_matchLeft = length;
            starved = true;
            break;
        }
        if (d == Decoded::Invalid || symbol >= distanceCodes) {
            fail("invalid distance code");
            break;
        }
        const unsigned extra = DistanceExtra[symbol];
        const uint32_t distance =
            DistanceBase[symbol] + uint32_t((bits >> n) & ((1u << extra) - 1));
        bits >>= n + extra;
        count -= n + extra;
        // Before the first slide pos is everything output, so this rejects references before the
        // stream began; after a slide pos is at least Window.
        if (distance > pos) {
            fail("distance too far back");
            break;
        }
        m_usage.longestMatch = std::max(m_usage.longestMatch, length);
        m_usage.farthestDistance = std::max(m_usage.farthestDistance, distance);
        // A copy is clipped at Capacity; the rest goes through State::Copy once the buffer has
        // slid.
        const size_t copied = std::min(size_t(length), Capacity - pos);
        CopyMatch(buffer + pos, distance, copied);
        pos += copied;
        if (copied < length) {
            m_state = State::Copy;
            m_matchLeft = length - uint32_t(copied);
            m_distance = distance;
            break;
        }
        m_state = State::Symbols;
    }
    m_bits = bits;
    m_count = count;
    m_in = in;
    m_pos = pos;
    // A failure returns true and leaves Failed in m_state; false means only that more input is
    // needed.
    return !starved;
}
