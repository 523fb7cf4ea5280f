// The Deflate64 inflater on streams written bit by bit here (lengths up to 65538, distances
// up to 65536, every block type, every kind of bad header), checked against 7z; its deflate
// mode against zlib; and byte flips that must never crash it or overrun the room.
#include "decodertestutil.h"
#include "hostprogram.h"
#include "tempdir.h"

#include "unzip/library/deflate64.h"
#include "unzip/library/plainentry.h"
#include "unzip/unzip32.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <functional>
#include <random>

namespace {
// The zip method number for Deflate64, given to MakeEntryDecoder and MakeZip; the deflate-mode
// tests below pass 8.
const uint16_t Deflate64Method = 9;

// The format's tables, written out again on their own.
const uint32_t LengthBases[28] = {3,  4,  5,  6,  7,  8,  9,  10, 11, 13,  15,  17,  19,  23,
                                  27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227};
// Extra bits for length codes 257..284. Code 285 is left out because in Deflate64 it carries 16
// extra bits on a base of 3, which PutTokens writes itself.
const unsigned LengthExtraBits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                      2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
// Codes 0..3 give distances 1..4, and after that each pair of codes doubles the base. Code 4 gives
// 5, code 29 gives 24577, and the Deflate64 codes 30 and 31 give 32769 and 49153.
uint32_t DistanceBaseOf(unsigned code)
{
    return code < 4 ? code + 1 : ((2u + (code & 1)) << ((code - 2) / 2)) + 1;
}
// Code 31 has 14 extra bits, so from its base of 49153 it reaches 49153 + 16383 = 65536, the
// farthest Deflate64 distance.
unsigned DistanceExtraBitsOf(unsigned code)
{
    return code < 4 ? 0 : (code - 2) / 2;
}

// Packs bits as deflate reads them, filling each byte from bit 0 upward.
class BitWriter
{
public:
    // Values go least significant bit first; past 32 bits, zeros.
    void bits(uint32_t value, unsigned count)
    {
        for (unsigned i = 0; i < count; ++i)
            bit(i < 32 ? (value >> i) & 1 : 0);
    }
    // Huffman codes go most significant bit first.
    void code(uint32_t code, unsigned length)
    {
        for (unsigned i = length; i-- > 0;)
            bit((code >> i) & 1);
    }
    // The next bit starts a fresh byte. Bits already in a partial byte stay, and the rest of that
    // byte is zero.
    void align() { m_used = 0; }
    // Writes a whole byte on a byte boundary, as stored block contents need.
    void byte(uint8_t b)
    {
        align();
        m_out += char(b);
    }
    const Bytes &bytes() const { return m_out; }

private:
    void bit(unsigned b)
    {
        // A zero byte is appended when the last one is full or after align(), then the bit is ORed
        // in at position m_used.
        if (m_used == 0)
            m_out += '\0';
        m_out.back() = char(uint8_t(m_out.back()) | (b << m_used));
        m_used = (m_used + 1) % 8;
    }
    Bytes m_out;
    unsigned m_used = 0;
};

using Lengths = std::vector<uint8_t>;

// Assigns codes the way deflate does: shorter codes first, and codes of equal length in symbol
// order. Lengths {2, 1, 3, 3} give next codes 0, 2 and 6 for lengths 1..3, so the symbols get 10,
// 0, 110 and 111.
std::vector<uint32_t> CanonicalCodes(const Lengths &lengths)
{
    unsigned count[16] = {};
    for (uint8_t l : lengths)
        ++count[l];
    // Symbols of length 0 get no code and must not take code space, or every real code would
    // shift.
    count[0] = 0;
    uint32_t next[16] = {};
    uint32_t code = 0;
    for (unsigned len = 1; len < 16; ++len) {
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    std::vector<uint32_t> codes(lengths.size());
    for (size_t i = 0; i < lengths.size(); ++i)
        if (lengths[i])
            codes[i] = next[lengths[i]]++;
    return codes;
}

struct Token
{
    uint32_t length; // 0: a literal
    uint32_t value;  // the literal, or how far back the match starts
    // Forces length code 285 even where a shorter code fits, to test its 16-bit path on small
    // lengths.
    bool viaCode285 = false;
};

Token Literal(uint8_t b)
{
    return {0, b};
}
Token Match(uint32_t length, uint32_t distance, bool viaCode285 = false)
{
    return {length, distance, viaCode285};
}
std::vector<Token> Literals(const Bytes &bytes)
{
    std::vector<Token> tokens;
    for (char c : bytes)
        tokens.push_back(Literal(uint8_t(c)));
    return tokens;
}
std::vector<Token> operator+(std::vector<Token> a, const std::vector<Token> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Code
{
    Lengths lengths;
    std::vector<uint32_t> codes;
    // codes is built from lengths, which works because lengths is declared and so set first.
    explicit Code(Lengths l) : lengths(std::move(l)), codes(CanonicalCodes(lengths)) {}
    void put(BitWriter &w, unsigned symbol) const { w.code(codes.at(symbol), lengths.at(symbol)); }
};

// The fixed literal/length code: 0..143 take eight bits, 144..255 nine, 256..279 seven and
// 280..287 eight.
Lengths FixedLiteralLengths()
{
    Lengths l(288, 8);
    std::fill(l.begin() + 144, l.begin() + 256, 9);
    std::fill(l.begin() + 256, l.begin() + 280, 7);
    return l;
}

// Every literal/length symbol and every distance code, complete.
Lengths FullLiteralLengths()
{
    // 226 eight-bit and 60 nine-bit codes fill the code space exactly (226/256 + 60/512 = 1), so
    // the code is complete and covers all 286 symbols.
    Lengths l(286, 8);
    std::fill(l.begin() + 226, l.end(), 9);
    return l;
}
Lengths FullDistanceLengths()
{
    // Thirty-two five-bit codes form a complete code, including codes 30 and 31 that only
    // Deflate64 uses.
    return Lengths(32, 5);
}

void PutTokens(BitWriter &w, const std::vector<Token> &tokens, const Code &literals,
               const Code &distances)
{
    for (const Token &t : tokens) {
        if (t.length == 0) {
            literals.put(w, t.value);
            continue;
        }
        // Lengths above 258 have no other code. Code 285 then carries the length minus 3 in 16
        // bits, so 65538 is written as 65535.
        if (t.viaCode285 || t.length > 258) {
            literals.put(w, 285);
            w.bits(t.length - 3, 16);
        } else {
            // Searches down for the last length code whose base does not exceed the length. Length
            // 10 stops at code 7, base 10 with no extra bits, giving symbol 264.
            unsigned s = 27;
            while (LengthBases[s] > t.length)
                --s;
            literals.put(w, 257 + s);
            w.bits(t.length - LengthBases[s], LengthExtraBits[s]);
        }
        // The same search for distances: 5000 stops at code 24, base 4097, and writes 903 in 11
        // extra bits.
        unsigned d = 31;
        while (DistanceBaseOf(d) > t.value)
            --d;
        distances.put(w, d);
        w.bits(t.value - DistanceBaseOf(d), DistanceExtraBitsOf(d));
    }
    // Each block written here ends with end-of-block symbol 256.
    literals.put(w, 256);
}

// What a stream of blocks must inflate to, and the blocks' writer.
struct Crafted
{
    // One writer holds the whole stream across blocks, and expected grows with each block written.
    BitWriter w;
    Bytes expected;

    void apply(const std::vector<Token> &tokens)
    {
        // Output is rebuilt one byte at a time, so an overlapping match such as length 300 at
        // distance 1 repeats the last byte 300 times.
        for (const Token &t : tokens) {
            if (t.length == 0)
                expected += char(t.value);
            else if (t.value > expected.size())
                return; // a bad stream on purpose: nothing to expect
            for (uint32_t i = 0; i < t.length; ++i)
                expected += expected[expected.size() - t.value];
        }
    }
    void stored(const Bytes &bytes, bool final)
    {
        // Stored header: the final flag and type 0, then the rest of the byte is skipped before
        // LEN and its complement NLEN.
        w.bits(final, 1);
        w.bits(0, 2);
        w.align();
        w.bits(uint32_t(bytes.size()), 16);
        w.bits(uint32_t(~bytes.size()) & 0xFFFF, 16);
        for (char c : bytes)
            w.byte(uint8_t(c));
        expected += bytes;
    }
    void fixed(const std::vector<Token> &tokens, bool final)
    {
        w.bits(final, 1);
        // Type 1 uses the fixed literal/length code and 32 five-bit distance codes.
        w.bits(1, 2);
        PutTokens(w, tokens, Code(FixedLiteralLengths()), Code(Lengths(32, 5)));
        apply(tokens);
    }
    void dynamic(const std::vector<Token> &tokens, bool final, const Lengths &literals,
                 const Lengths &distances)
    {
        dynamicHeader(final, literals, distances);
        PutTokens(w, tokens, Code(literals), Code(distances));
        apply(tokens);
    }

    // Code length symbols 0..18 as (symbol, extra bits' value).
    using Items = std::vector<std::pair<unsigned, unsigned>>;
    static Items RunLengths(const Lengths &all)
    {
        Items items;
        // Zero runs become 17 (3..10 zeros) or 18 (11..138 zeros). A run of a non-zero length
        // writes the length once, then 16 for 3..6 repeats. Eight 8s become 8, {16, 3}, 8, and
        // five zeros become {17, 2}.
        for (size_t i = 0; i < all.size();) {
            size_t run = 1;
            while (i + run < all.size() && all[i + run] == all[i])
                ++run;
            if (all[i] == 0 && run >= 11) {
                run = std::min<size_t>(run, 138);
                items.push_back({18, unsigned(run - 11)});
            } else if (all[i] == 0 && run >= 3) {
                run = std::min<size_t>(run, 10);
                items.push_back({17, unsigned(run - 3)});
            } else if (all[i] != 0 && run >= 4) {
                run = std::min<size_t>(run, 7);
                items.push_back({all[i], 0});
                items.push_back({16, unsigned(run - 4)});
            } else {
                run = 1;
                items.push_back({all[i], 0});
            }
            i += run;
        }
        return items;
    }
    // A complete code over all 19 code length symbols.
    static Lengths CodeLengthLengths()
    {
        // 13 four-bit and 6 five-bit codes fill the space (13/16 + 6/32 = 1), so every code length
        // symbol, repeats included, can be sent.
        Lengths l(19, 4);
        for (unsigned s : {11, 12, 13, 14, 15, 18})
            l[s] = 5;
        return l;
    }
    void dynamicHeader(bool final, const Lengths &literals, const Lengths &distances)
    {
        Lengths all = literals;
        all.insert(all.end(), distances.begin(), distances.end());
        rawDynamicHeader(final, unsigned(literals.size()), unsigned(distances.size()),
                         CodeLengthLengths(), RunLengths(all));
    }
    // Takes the header's raw parts, so the bad-stream cases can send counts and code lengths that
    // dynamicHeader would never build.
    void rawDynamicHeader(bool final, unsigned literalCount, unsigned distanceCount,
                          const Lengths &codeLengthLengths, const Items &items)
    {
        // The order in which deflate sends the code length code's lengths.
        static const unsigned order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                           11, 4,  12, 3, 13, 2, 14, 1, 15};
        w.bits(final, 1);
        w.bits(2, 2);
        // HLIT and HDIST are sent as counts minus 257 and minus 1, so 286 literal/length codes go
        // out as 29.
        w.bits(literalCount - 257, 5);
        w.bits(distanceCount - 1, 5);
        // HCLEN of 15 means all 19 code length code lengths follow, in 3 bits each.
        w.bits(19 - 4, 4);
        for (unsigned s : order)
            w.bits(codeLengthLengths[s], 3);
        const Code code(codeLengthLengths);
        // Repeat symbols take extra bits: 2 for 16, 3 for 17 and 7 for 18.
        for (const auto &[symbol, extra] : items) {
            code.put(w, symbol);
            if (symbol >= 16)
                w.bits(extra, symbol == 16 ? 2 : symbol == 17 ? 3 : 7);
        }
    }
};

struct Inflated
{
    Deflate64Inflater::Result result;
    Bytes data;
    std::string error;
    Deflate64Inflater::Usage usage;
};

// Whole input, ample room.
Inflated Inflate(const Bytes &stream, bool deflate64 = true, size_t room = 8 << 20)
{
    Deflate64Inflater inflater(deflate64);
    Bytes out(room, '\0');
    size_t used = 0, produced = 0;
    // One call gets the whole stream with the end flag set. The 8 MiB default room is larger than
    // any output the cases here expect.
    const auto result =
        inflater.inflate(reinterpret_cast<const unsigned char *>(stream.data()), stream.size(),
                         true, reinterpret_cast<unsigned char *>(out.data()), room, used, produced);
    out.resize(produced);
    return {result, out, inflater.error(), inflater.usage()};
}

struct CraftedCase
{
    const char *label;
    std::function<void(Crafted &)> write;
};

std::ostream &operator<<(std::ostream &os, const CraftedCase &c)
{
    return os << c.label;
}

class Deflate64CraftedTest : public ::testing::TestWithParam<CraftedCase>
{
};

// Our reading of each stream agrees with what the tokens say, and with 7z's.
TEST_P(Deflate64CraftedTest, InflatesAsWrittenAndAs7zDoes)
{
    Crafted c;
    GetParam().write(c);
    const Bytes &stream = c.w.bytes();
    const Inflated whole = Inflate(stream);
    ASSERT_EQ(whole.result, Deflate64Inflater::Result::Ended) << whole.error;
    EXPECT_TRUE(SameBytes(whole.data, c.expected));

    // Pieces of 1 and 3 input bytes, with 5 and 15 bytes of room, make the decoder stop and resume
    // inside codes, headers and matches.
    for (size_t piece : {size_t(1), size_t(3)}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        auto decoder = MakeEntryDecoder(Deflate64Method, 0, c.expected.size());
        const Decoding d = DecodeInPieces(*decoder, stream, piece, piece * 5);
        EXPECT_EQ(d.step, EntryDecoder::Step::Ended) << d.reason;
        EXPECT_TRUE(SameBytes(d.data, c.expected));
    }

    TempTree tree;
    const QString archive = tree.file("crafted.zip");
    WriteBytes(archive, MakeZip({{"crafted.bin", Deflate64Method, 0, stream, Crc32(c.expected),
                                  c.expected.size()}}));
    // 7z extracts the zip built around the raw stream, giving a decoder of its own to check both
    // the stream writer and ours.
    RunProgram("7z", {"x", "-y", "-o" + HostPath(tree.file("out")), HostPath(archive)});
    EXPECT_TRUE(SameBytes(ReadBytes(tree.file("out/crafted.bin")), c.expected));
}

// Seed 1 gives the same 64 KiB on every run. A match 65536 back from the end of these bytes starts
// at their first byte.
const Bytes Random64K = RandomBytes(65536, 1);

INSTANTIATE_TEST_SUITE_P(
    Streams, Deflate64CraftedTest,
    ::testing::Values(
        CraftedCase{"longest matches at the farthest distances",
                    [](Crafted &c) {
                        // The three 65538-byte matches sit at 65536, at code 31's base and at code
                        // 30's base. Match(259, 1) is above 258 and so needs code 285.
                        c.dynamic(Literals(Random64K) +
                                      std::vector<Token>{Match(65538, 65536), Match(65538, 49153),
                                                         Match(65538, 32769), Match(259, 1),
                                                         Match(40000, 65535)},
                                  true, FullLiteralLengths(), FullDistanceLengths());
                    }},
        CraftedCase{"length code 285 for short lengths",
                    [](Crafted &c) {
                        // Match(3, 8) copies "abc". Code 285 with an extra value of 0 must still
                        // mean length 3.
                        c.fixed(Literals("abcdefgh") + std::vector<Token>{Match(3, 8, true),
                                                                          Match(10, 5, true),
                                                                          Match(258, 1, true)},
                                true);
                    }},
        CraftedCase{"distance codes 30 and 31 in a fixed block",
                    [](Crafted &c) {
                        // 60001 literals come first so that every distance fits. 32769, 49152 and
                        // 49153 are code 30's first distance, its last, and code 31's first.
                        c.fixed(Literals(Random64K.substr(0, 60001)) +
                                    std::vector<Token>{Match(100, 32769), Match(200, 49152),
                                                       Match(300, 49153), Match(65538, 60000)},
                                true);
                    }},
        CraftedCase{"stored, fixed and dynamic blocks reaching back into each other",
                    [](Crafted &c) {
                        // 65535 bytes is the largest stored block. The fixed block's match at
                        // 65535 reaches back into it, and the dynamic block's match at 65536 spans
                        // blocks.
                        c.stored(Random64K.substr(0, 65535), false);
                        c.stored("", false);
                        c.fixed(Literals("xyz") + std::vector<Token>{Match(5000, 65535)}, false);
                        c.dynamic({Match(65538, 65536), Literal('!'), Match(70, 40000)}, false,
                                  FullLiteralLengths(), FullDistanceLengths());
                        c.stored(Random64K.substr(100, 1000), true);
                    }},
        CraftedCase{"a dynamic block of one distance code",
                    [](Crafted &c) {
                        // A single distance code of one bit, the one incomplete distance code
                        // deflate accepts.
                        c.dynamic({Literal('x'), Match(300, 1)}, true, FullLiteralLengths(), {1});
                    }},
        CraftedCase{"a dynamic block with no distance codes",
                    [](Crafted &c) {
                        // A distance count of 1 with length 0 leaves the block no distance code at
                        // all, only literals.
                        c.dynamic(Literals("only literals"), true, FullLiteralLengths(), {0});
                    }},
        CraftedCase{"an empty stored block last", [](Crafted &c) {
                        // The final block is stored and empty: LEN 0 and NLEN 0xFFFF.
                        c.fixed(Literals("abc"), false);
                        c.stored("", true);
                    }}));

// The stream of the first case above, cut and flipped in the tests below.
Crafted LongMatches()
{
    Crafted c;
    // Built fresh on each call from the same seeded bytes, so callers get an identical stream and
    // expected output every time.
    c.dynamic(Literals(Random64K) +
                  std::vector<Token>{Match(65538, 65536), Match(65538, 49153), Match(259, 1)},
              true, FullLiteralLengths(), FullDistanceLengths());
    return c;
}

TEST(Deflate64Crafted, LongMatchesTakeTheLongPaths)
{
    const Crafted c = LongMatches();
    const Inflated inflated = Inflate(c.w.bytes());
    ASSERT_EQ(inflated.result, Deflate64Inflater::Result::Ended) << inflated.error;
    // usage records the longest match and farthest distance met, which shows the 65538 and 65536
    // paths were taken.
    EXPECT_EQ(inflated.usage.longestMatch, 65538u);
    EXPECT_EQ(inflated.usage.farthestDistance, 65536u);
    EXPECT_EQ(inflated.usage.dynamicBlocks, 1u);
}

// Four GiB from a quarter of a MiB: read no further than one byte past the declared size.
TEST(Deflate64Crafted, ABombStopsAtItsDeclaredSize)
{
    Crafted c;
    c.fixed({Literal('a')}, false);
    // After a non-final fixed block holding one 'a', a final fixed block starts (final flag 1,
    // type 1).
    c.w.bits(1 | 1 << 1, 3);
    const Code literals(FixedLiteralLengths());
    const Code distances(Lengths(32, 5));
    // 65536 matches of 65538 bytes, about 4.29e9 bytes, each from 8 + 16 + 5 = 29 bits: about 232
    // KiB of input in all.
    for (int i = 0; i < 65536; ++i) {
        literals.put(c.w, 285);
        c.w.bits(65535, 16);
        // Distance code 0 is distance 1, so each match repeats the 'a' before it.
        distances.put(c.w, 0);
    }
    literals.put(c.w, 256);
    CentralEntry entry;
    entry.method = Deflate64Method;
    // The declared size is 1000, with the CRC of 1000 'a' bytes, so the reader must stop on size
    // and hand over no more than 1000 bytes.
    entry.uncompressedSize = 1000;
    entry.crc = Crc32(Bytes(1000, 'a'));
    const EntryRead read = ReadCompressed(c.w.bytes(), entry);
    EXPECT_EQ(read.status, UnzipSizeMismatch);
    EXPECT_EQ(read.reason, PastDeclaredSize(1000));
    EXPECT_LE(read.data.size(), 1000u);
}

struct BadCase
{
    const char *label;
    bool deflate64;
    std::function<void(Crafted &)> write;
    const char *error;
};

std::ostream &operator<<(std::ostream &os, const BadCase &c)
{
    return os << c.label;
}

class Deflate64BadStreamTest : public ::testing::TestWithParam<BadCase>
{
};

TEST_P(Deflate64BadStreamTest, FailsAndSaysWhy)
{
    const BadCase bad = GetParam();
    Crafted c;
    bad.write(c);
    const Inflated inflated = Inflate(c.w.bytes(), bad.deflate64);
    EXPECT_EQ(inflated.result, Deflate64Inflater::Result::Failed);
    EXPECT_EQ(inflated.error, bad.error);
    // Once failed, always failed.
    Deflate64Inflater inflater(bad.deflate64);
    unsigned char out[64];
    size_t used = 0, produced = 0;
    const Bytes &s = c.w.bytes();
    auto result = inflater.inflate(reinterpret_cast<const unsigned char *>(s.data()), s.size(),
                                   true, out, sizeof out, used, produced);
    while (result == Deflate64Inflater::Result::More)
        result = inflater.inflate(nullptr, 0, true, out, sizeof out, used, produced);
    EXPECT_EQ(result, Deflate64Inflater::Result::Failed);
    // One more call after the failure must fail again and produce nothing.
    EXPECT_EQ(inflater.inflate(nullptr, 0, true, out, sizeof out, used, produced),
              Deflate64Inflater::Result::Failed);
    EXPECT_EQ(produced, 0u);
}

// A length list of `size` zeros with only the given symbols set.
Lengths Only(std::initializer_list<std::pair<unsigned, uint8_t>> set, size_t size)
{
    Lengths l(size, 0);
    for (const auto &[symbol, length] : set)
        l[symbol] = length;
    return l;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Deflate64BadStreamTest,
    ::testing::Values(
        BadCase{"block type 3", true, [](Crafted &c) { c.w.bits(7, 3); }, "invalid block type"},
        BadCase{"stored length and its complement differ", true,
                [](Crafted &c) {
                    // Final stored block; after aligning, LEN is 5 but NLEN is 0x1234 instead of
                    // LEN's complement.
                    c.w.bits(1, 3);
                    c.w.align();
                    c.w.bits(5, 16);
                    c.w.bits(0x1234, 16);
                    c.w.bits(0, 40);
                },
                "stored block length does not match its complement"},
        BadCase{"287 literal/length codes", true,
                [](Crafted &c) {
                    // Final dynamic block with HLIT 30, that is 287 literal/length codes.
                    c.w.bits(1 | 2 << 1, 3);
                    c.w.bits(30, 5);
                    c.w.bits(0, 32);
                },
                "too many literal/length codes"},
        BadCase{"31 distance codes in deflate", false,
                [](Crafted &c) { c.dynamicHeader(true, FullLiteralLengths(), Lengths(31, 5)); },
                "too many distance codes"},
        BadCase{"over-subscribed code lengths code", true,
                [](Crafted &c) {
                    // Three one-bit code length codes claim 3/2 of the code space.
                    c.rawDynamicHeader(true, 257, 1, Only({{0, 1}, {8, 1}, {18, 1}}, 19), {});
                },
                "over-subscribed code lengths code"},
        BadCase{"incomplete code lengths code", true,
                [](Crafted &c) {
                    // Two two-bit codes use only half the space.
                    c.rawDynamicHeader(true, 257, 1, Only({{0, 2}, {8, 2}}, 19), {});
                },
                "incomplete code lengths code"},
        BadCase{"code length repeated with none before", true,
                [](Crafted &c) {
                    // Symbol 16 repeats the previous length, and no length has been sent yet.
                    c.rawDynamicHeader(true, 257, 1, Crafted::CodeLengthLengths(), {{16, 0}});
                },
                "repeated code length with none before"},
        BadCase{"more code lengths than codes", true,
                [](Crafted &c) {
                    // Each 18 with extra 127 stands for 138 zeros. The 276 lengths exceed the 258
                    // (257 + 1) that the header announces.
                    c.rawDynamicHeader(true, 257, 1, Crafted::CodeLengthLengths(),
                                       {{18, 127}, {18, 127}});
                },
                "too many code lengths"},
        BadCase{"over-subscribed literal/length code", true,
                [](Crafted &c) {
                    // Three one-bit literal/length codes over-subscribe the space.
                    c.dynamicHeader(true, Only({{0, 1}, {1, 1}, {256, 1}}, 257), {1});
                },
                "over-subscribed literal/length code"},
        BadCase{"incomplete literal/length code", true,
                [](Crafted &c) {
                    // Two two-bit codes leave half the space unused.
                    c.dynamicHeader(true, Only({{0, 2}, {256, 2}}, 257), {1});
                },
                "incomplete literal/length code"},
        BadCase{"one literal/length code two bits long", true,
                [](Crafted &c) {
                    // A lone code two bits long fills a quarter of the space, and the case expects
                    // it to count as incomplete.
                    c.dynamicHeader(true, Only({{256, 2}}, 257), {1});
                },
                "incomplete literal/length code"},
        BadCase{"no end-of-block code", true,
                [](Crafted &c) {
                    // Symbol 256 has length 0, so the block could never end.
                    c.dynamicHeader(true, Only({{0, 1}, {1, 1}}, 257), {1});
                },
                "no end-of-block code"},
        BadCase{"incomplete distance code", true,
                [](Crafted &c) { c.dynamicHeader(true, FullLiteralLengths(), {2}); },
                "incomplete distance code"},
        BadCase{"over-subscribed distance code", true,
                [](Crafted &c) {
                    // Three one-bit distance codes over-subscribe. The case before uses one
                    // two-bit code and expects it to count as incomplete, unlike a lone one-bit
                    // code.
                    c.dynamicHeader(true, FullLiteralLengths(), {1, 1, 1});
                },
                "over-subscribed distance code"},
        BadCase{"distance beyond the start", true,
                [](Crafted &c) {
                    // After one byte of output, distance 2 points before the start.
                    c.fixed({Literal('a'), Match(3, 2)}, true);
                },
                "distance too far back"},
        BadCase{"distance beyond the start in a later block", true,
                [](Crafted &c) {
                    // 40000 bytes are written, and distance 40001 is one byte further, across the
                    // block boundary.
                    c.stored(Bytes(40000, 'a'), false);
                    c.fixed({Match(3, 40001)}, true);
                },
                "distance too far back"},
        BadCase{"literal/length symbol 286", true,
                [](Crafted &c) {
                    c.w.bits(1 | 1 << 1, 3);
                    // Symbol 286 has an eight-bit code in the fixed table but no meaning; zero
                    // bits follow as padding.
                    Code(FixedLiteralLengths()).put(c.w, 286);
                    c.w.bits(0, 16);
                },
                "invalid literal/length code"},
        BadCase{"distance code 30 in deflate", false,
                [](Crafted &c) {
                    // 40000 bytes come first, so the only fault is distance code 30, which plain
                    // deflate lacks.
                    c.fixed(Literals(Bytes(40000, 'a')) + std::vector<Token>{Match(3, 32769)},
                            true);
                },
                "invalid distance code"},
        BadCase{"the unused code of a one-code distance tree", true,
                [](Crafted &c) {
                    // The one distance code gets code 0. After literal 'a' and symbol 257 (length
                    // 3), bit 1 is the code no symbol owns; padding follows.
                    c.dynamicHeader(true, FullLiteralLengths(), {1});
                    Code literals(FullLiteralLengths());
                    literals.put(c.w, 'a');
                    literals.put(c.w, 257);
                    c.w.bits(1, 1);
                    c.w.bits(0, 16);
                },
                "invalid distance code"},
        BadCase{"the unused code of a one-code literal/length tree", true,
                [](Crafted &c) {
                    // Only end-of-block has a code, 0, so bit 1 is the unused code.
                    c.dynamicHeader(true, Only({{256, 1}}, 257), {0});
                    c.w.bits(1, 1);
                    c.w.bits(0, 16);
                },
                "invalid literal/length code"},
        BadCase{"nothing at all", true, [](Crafted &) {}, "compressed data ends early"},
        BadCase{"no final block", true, [](Crafted &c) { c.fixed(Literals("abc"), false); },
                "compressed data ends early"},
        BadCase{"a stored block cut short", true,
                [](Crafted &c) {
                    c.w.bits(1, 3);
                    c.w.align();
                    c.w.bits(100, 16);
                    c.w.bits(~100u & 0xFFFF, 16);
                    // LEN is 100, but only 10 bytes follow.
                    c.w.bits(0, 80);
                },
                "compressed data ends early"},
        BadCase{"cut in the middle", true,
                [](Crafted &c) {
                    const Crafted whole = LongMatches();
                    const Bytes &s = whole.w.bytes();
                    // The first half of the LongMatches bytes is copied, so the stream stops
                    // inside its data.
                    for (size_t i = 0; i < s.size() / 2; ++i)
                        c.w.bits(uint8_t(s[i]), 8);
                },
                "compressed data ends early"}));

struct ZlibCase
{
    const char *label;
    int level;
    int strategy;
};

std::ostream &operator<<(std::ostream &os, const ZlibCase &c)
{
    return os << c.label;
}

Bytes ZlibDeflate(const Bytes &data, int level, int strategy)
{
    z_stream z{};
    // Negative window bits give a raw deflate stream with no zlib header or checksum, as zip
    // stores it.
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 9, strategy), Z_OK);
    // deflateBound sizes the output so that a single Z_FINISH call completes the stream.
    Bytes out(deflateBound(&z, uLong(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// zlib's verdict on a raw deflate stream: the bytes, or nothing when it fails.
bool ZlibInflate(const Bytes &stream, size_t limit, Bytes &out)
{
    z_stream z{};
    inflateInit2(&z, -MAX_WBITS);
    // Output is capped at `limit`. A stream that would make more never reaches Z_STREAM_END here
    // and counts as refused.
    out.assign(limit, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stream.data()));
    z.avail_in = uInt(stream.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    const int result = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return result == Z_STREAM_END;
}

class DeflateModeTest : public ::testing::TestWithParam<ZlibCase>
{
};

// Deflate is Deflate64's elder: every stream zlib writes must read the same.
TEST_P(DeflateModeTest, ReadsWhatZlibWrites)
{
    const ZlibCase c = GetParam();
    // The first MiB of mixed.bin followed by text.txt, compressed under each zlib strategy.
    const Bytes original = OriginalFile("mixed.bin").substr(0, 1 << 20) + OriginalFile("text.txt");
    const Bytes stream = ZlibDeflate(original, c.level, c.strategy);
    const Inflated inflated = Inflate(stream, false);
    ASSERT_EQ(inflated.result, Deflate64Inflater::Result::Ended) << inflated.error;
    EXPECT_TRUE(SameBytes(inflated.data, original));
    // Method 8 is plain deflate. Pieces of 4096 bytes with 5000 bytes of room take many calls over
    // a stream of more than a MiB.
    auto decoder = MakeEntryDecoder(8, 0, original.size());
    const Decoding d = DecodeInPieces(*decoder, stream, 4096, 5000);
    EXPECT_EQ(d.step, EntryDecoder::Step::Ended) << d.reason;
    EXPECT_TRUE(SameBytes(d.data, original));
}

INSTANTIATE_TEST_SUITE_P(
    Strategies, DeflateModeTest,
    ::testing::Values(ZlibCase{"stored", 0, Z_DEFAULT_STRATEGY},
                      ZlibCase{"fastest", 1, Z_DEFAULT_STRATEGY},
                      ZlibCase{"best", 9, Z_DEFAULT_STRATEGY}, ZlibCase{"fixed", 6, Z_FIXED},
                      ZlibCase{"huffman_only", 6, Z_HUFFMAN_ONLY}, ZlibCase{"rle", 6, Z_RLE},
                      ZlibCase{"filtered", 6, Z_FILTERED}),
    [](const ::testing::TestParamInfo<ZlibCase> &info) { return std::string(info.param.label); });

// Flipped bytes in a deflate stream: where zlib reads one to its end, ours reads the same
// bytes; where zlib refuses it, ours does too.
TEST(DeflateMode, AgreesWithZlibOnDamagedStreams)
{
    const Bytes original = OriginalFile("text.txt").substr(0, 100000);
    const Bytes sound = ZlibDeflate(original, 6, Z_DEFAULT_STRATEGY);
    std::mt19937 random(7);
    int refused = 0;
    for (int i = 0; i < 400; ++i) {
        Bytes stream = sound;
        // Each copy gets one to three single-bit flips at random positions, from a fixed seed.
        const int flips = 1 + int(random() % 3);
        for (int f = 0; f < flips; ++f)
            stream[random() % stream.size()] ^= char(1u << (random() % 8));
        SCOPED_TRACE("iteration " + std::to_string(i));
        Bytes expected;
        // Both decoders get the same cap, four times the original size, so a flip that makes far
        // longer output is refused by both alike.
        const size_t limit = original.size() * 4;
        const bool zlibReads = ZlibInflate(stream, limit, expected);
        const Inflated ours = Inflate(stream, false, limit);
        EXPECT_EQ(ours.result == Deflate64Inflater::Result::Ended, zlibReads) << ours.error;
        if (zlibReads) {
            EXPECT_TRUE(SameBytes(ours.data, expected));
        }
        refused += !zlibReads;
    }
    EXPECT_GT(refused, 0); // the flips did reach the decoding
}

// Byte flips and cuts on Deflate64 streams in random pieces: never a crash, never a byte past
// the room, always an end or a failure.
TEST(Deflate64Fuzz, DamagedStreamsEndOrFailWithinTheRoom)
{
    // The sound streams are a Deflate64 entry written by 7z and the crafted long-match stream,
    // each paired with its uncompressed size.
    const auto archive = OpenZip(DecoderFixture("7z-deflate64.zip"));
    const std::vector<std::pair<Bytes, size_t>> sound = {
        {archive->compressed(*archive->entry("text.txt")), OriginalFile("text.txt").size()},
        {LongMatches().w.bytes(), LongMatches().expected.size()},
    };
    std::mt19937 random(11);
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE("iteration " + std::to_string(i));
        const auto &[original, size] = sound[size_t(i) % sound.size()];
        Bytes stream = original;
        // Every fifth iteration cuts the stream to a random shorter length, possibly zero. The
        // others XOR one to four bytes with a non-zero mask, so each flip changes its byte.
        if (i % 5 == 4) {
            stream.resize(random() % stream.size());
        } else {
            for (int f = 0, flips = 1 + int(random() % 4); f < flips; ++f)
                stream[random() % stream.size()] ^= char(1 + random() % 255);
        }
        auto decoder = MakeEntryDecoder(Deflate64Method, 0, size);
        // Input pieces of 1..100000 bytes and room of 1..size+1 bytes vary how the calls split the
        // work.
        const size_t piece = 1 + random() % 100000;
        const size_t room = 1 + random() % (size + 1);
        // The limit is the entry's size, so DecodeInPieces stops as soon as output passes it.
        const Decoding d = DecodeInPieces(*decoder, stream, piece, room, size);
        // A flip may well make more bytes than the entry had; the reader stops there.
        EXPECT_TRUE(d.step != EntryDecoder::Step::More || d.data.size() > size);
        if (d.step == EntryDecoder::Step::Failed) {
            // Whatever the fault, a failure must be reported with a reason starting "damaged data
            // (".
            EXPECT_EQ(d.reason.rfind("damaged data (", 0), 0u) << d.reason;
        }
    }
}
} // namespace
