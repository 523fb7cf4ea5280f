#pragma once

#include <cstdint>
#include <string>

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(const std::string &text);

// Code page 437, the zip format's encoding for names not marked as UTF-8, as UTF-8; the
// control codes read as the code page's pictures, as they were shown on its screens.
std::string Utf8FromCodePage437(const std::string &raw);

// An entry's name as UTF-8. The Unicode Path field's name (`unicodePath`, when the field was
// there and its CRC matched `raw`) wins. A name marked as UTF-8 is kept when it is valid. An
// unmarked name is kept when it holds only printable ASCII, tabs, line ends and valid UTF-8
// sequences; anything else is read as code page 437.
std::string DecodeEntryName(const std::string &raw, bool markedUtf8,
                            const std::string *unicodePath);
