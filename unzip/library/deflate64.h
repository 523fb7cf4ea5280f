#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// A streaming inflater for Deflate64 (deflate with a 64 KiB window, length code 285 meaning
// 3 + 16 extra bits, distance codes 30 and 31), and for plain deflate when asked.
// Input and output may come in pieces of any size; memory is fixed (about 330 KiB).
class Deflate64Inflater
{
public:
    enum class Result {
        More,  // call again: with more input when all of it was used, else with more room
        Ended, // the final block is done and all its bytes were handed out
        Failed // error() says why; every later call fails too
    };

    explicit Deflate64Inflater(bool deflate64 = true);
    ~Deflate64Inflater();
    Deflate64Inflater(const Deflate64Inflater &) = delete;
    Deflate64Inflater &operator=(const Deflate64Inflater &) = delete;

    // Takes bytes from `input` and writes at most `room` bytes to `output`; `used` and
    // `produced` say how many. `last`: no input follows this piece.
    Result inflate(const unsigned char *input, size_t length, bool last, unsigned char *output,
                   size_t room, size_t &used, size_t &produced);
    // What was wrong, without the "damaged data" around it.
    const std::string &error() const { return m_error; }

    // What the stream used so far; lets a caller (or a test) see which paths were taken.
    struct Usage
    {
        uint64_t storedBlocks = 0;
        uint64_t fixedBlocks = 0;
        uint64_t dynamicBlocks = 0;
        uint32_t longestMatch = 0;
        uint32_t farthestDistance = 0;
    };
    const Usage &usage() const { return m_usage; }

    // A table-driven decoder of one canonical Huffman code (public for the tables' sake).
    struct Code
    {
        static const unsigned FastBits = 10;
        // Codes up to FastBits long: symbol | length << 16, indexed by the next bits as they
        // arrive. 0: a longer code (or none).
        uint32_t fast[1u << FastBits];
        uint16_t count[16];
        uint16_t firstCode[16];
        uint16_t firstIndex[16];
        uint16_t symbols[320];
    };

private:
    enum class State {
        Header,
        StoredHeader,
        Stored,
        TableSizes,
        CodeLengthCodes,
        CodeLengths,
        Symbols,
        Distance,
        Copy,
        Done,
        Failed
    };
    bool decodeSome();
    bool decodeSymbols();
    bool finishTables();
    bool need(unsigned bits);
    bool fail(const char *why);
    void slide();

    const bool m_deflate64;
    State m_state = State::Header;
    bool m_final = false;
    std::string m_error;
    Usage m_usage;

    // Input of the current call, and the bits taken from it but not yet decoded.
    const unsigned char *m_in = nullptr;
    const unsigned char *m_inEnd = nullptr;
    uint64_t m_bits = 0;
    unsigned m_count = 0;

    // Decoded bytes: the last 64 KiB seen, then those not yet handed out.
    std::unique_ptr<unsigned char[]> m_buffer;
    size_t m_pos = 0;
    size_t m_flushed = 0;

    uint32_t m_storedLeft = 0;
    uint32_t m_matchLeft = 0;
    uint32_t m_distance = 0;

    unsigned m_literalCount = 0;
    unsigned m_distanceCount = 0;
    unsigned m_lengthCodeCount = 0;
    unsigned m_index = 0;
    uint8_t m_lengths[320] = {};

    std::unique_ptr<Code> m_fixedLiterals;
    std::unique_ptr<Code> m_fixedDistances;
    std::unique_ptr<Code> m_literals;
    std::unique_ptr<Code> m_distances;
    std::unique_ptr<Code> m_lengthCodes;
    const Code *m_literalCode = nullptr;
    const Code *m_distanceCode = nullptr;
};
