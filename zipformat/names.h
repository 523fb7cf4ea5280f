#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Entry names: UTF-8 checked the one way used everywhere, code page 437, and the choice
// between them that the UTF-8 flag and the Unicode Path field make.

namespace zipformat {

// The length of the well-formed UTF-8 sequence at `p` (of `available` bytes), with its code
// point in `code`; 0 when none starts there (no overlong forms, no surrogates, nothing past
// U+10FFFF).
std::size_t Utf8SequenceLength(const unsigned char *p, std::size_t available, char32_t &code);

// True when the bytes are well-formed UTF-8.
bool IsValidUtf8(const char *text, std::size_t length);
inline bool IsValidUtf8(const std::string &text)
{
    return IsValidUtf8(text.data(), text.size());
}

// True when the name is valid UTF-8 with a byte outside ASCII: it is then written with the
// UTF-8 flag.
bool NeedsUtf8Flag(const char *name, std::size_t length);

// Code page 437, the zip format's encoding for names not marked as UTF-8, as UTF-8; the
// control codes read as the code page's pictures, as they were shown on its screens.
std::string Utf8FromCodePage437(const std::string &raw);

// An entry's name as UTF-8. The Unicode Path field's name (`unicodePath`, when the field was
// there and its CRC matched `raw`) wins. A name marked as UTF-8 is kept when it is valid. An
// unmarked name is kept when it holds only printable ASCII, tabs, line ends and valid UTF-8
// sequences; anything else is read as code page 437.
std::string DecodeEntryName(const std::string &raw, bool markedUtf8,
                            const std::string *unicodePath);

} // namespace zipformat
