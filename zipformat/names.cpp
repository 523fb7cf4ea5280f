/*
 * Checks and decodes entry-name bytes. A strict UTF-8 validator is built on Utf8SequenceLength,
 * and a code page 437 converter is driven by lookup tables. DecodeEntryName chooses between the
 * Unicode Path field, the raw bytes taken as UTF-8, and code page 437.
 */
#include "zipformat/names.h"

namespace zipformat {

namespace {
// Code points for bytes 0-31, indexed by the byte. Byte 0x7F has the constant below, and bytes
// 128-255 have their own table, indexed by the byte minus 0x80.
const uint16_t CodePage437Low[32] = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, //
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C, //
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, //
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC, //
};
const uint16_t CodePage437Delete = 0x2302;
const uint16_t CodePage437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, //
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, //
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, //
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, //
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, //
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, //
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, //
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, //
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, //
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, //
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, //
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, //
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, //
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, //
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, //
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0, //
};

// Encodes at most three bytes, which is enough for every code point below 0x10000 and so for every
// value the tables hold.
void appendUtf8(std::string &out, uint32_t code)
{
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}
} // namespace

std::size_t Utf8SequenceLength(const unsigned char *p, std::size_t available, char32_t &code)
{
    const unsigned char c = p[0];
    if (c < 0x80) {
        code = c;
        return 1;
    }
    // `least` is the smallest code point that a sequence of this length may carry, so an overlong
    // form is refused: C0 80 decodes to 0, which is below 0x80, and the function returns 0.
    std::size_t length = 0;
    char32_t least = 0;
    if ((c & 0xE0) == 0xC0) {
        length = 2, code = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3, code = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4, code = c & 0x07, least = 0x10000;
    } else {
        // Continuation bytes 80-BF and lead bytes F8-FF cannot start a sequence.
        return 0;
    }
    // A sequence cut off by the end of the buffer counts as invalid.
    if (length > available)
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((p[k] & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (p[k] & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

bool IsValidUtf8(const char *text, std::size_t length)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    // An empty text is valid, and the first malformed sequence ends the scan.
    for (std::size_t i = 0; i < length;) {
        char32_t code = 0;
        const std::size_t n = Utf8SequenceLength(p + i, length - i, code);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

bool NeedsUtf8Flag(const char *name, std::size_t length)
{
    bool wide = false;
    // Pure ASCII returns false because it needs no flag. The scan stops at the first byte at or
    // above 0x80, before the full UTF-8 check runs.
    for (std::size_t i = 0; i < length && !wide; ++i)
        wide = static_cast<unsigned char>(name[i]) >= 0x80;
    return wide && IsValidUtf8(name, length);
}

std::string Utf8FromCodePage437(const std::string &raw)
{
    std::string out;
    // Each byte becomes one to three UTF-8 bytes, so twice the input size is a first guess.
    out.reserve(raw.size() * 2);
    for (const char ch : raw) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20)
            appendUtf8(out, CodePage437Low[c]);
        else if (c == 0x7F)
            appendUtf8(out, CodePage437Delete);
        else
            appendUtf8(out, c < 0x80 ? c : CodePage437High[c - 0x80]);
    }
    return out;
}

std::string DecodeEntryName(const std::string &raw, bool markedUtf8, const std::string *unicodePath)
{
    // The Unicode Path name is used only when it is itself valid UTF-8.
    if (unicodePath && IsValidUtf8(*unicodePath))
        return *unicodePath;
    // Invalid UTF-8 cannot be the flagged encoding, so it falls back to code page 437 even when
    // the name is marked as UTF-8.
    if (!IsValidUtf8(raw))
        return Utf8FromCodePage437(raw);
    if (markedUtf8)
        return raw;
    // Unmarked names in UTF-8 are taken as such: many writers do not set the flag. A control
    // code other than a tab or a line end says the name is code page 437.
    for (const char ch : raw) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return Utf8FromCodePage437(raw);
    }
    return raw;
}

} // namespace zipformat
