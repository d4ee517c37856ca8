// Text helpers shared by every module that writes user-visible text.
#pragma once

#include <string>
#include <string_view>

namespace spacetally {

// The text in double quotes with Go-style escapes (\" \\ \n \t \xNN for
// invalid UTF-8 bytes and control bytes, \u00XX for C1 controls), the form
// messages use where a value may hold arbitrary bytes.
std::string Quote(std::string_view text);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool IsValidUtf8(std::string_view text);

// Lower-cases ASCII letters only; other bytes are kept.
std::string AsciiLower(std::string_view text);

}  // namespace spacetally

namespace spacetally {

// The text as a JSON string with its quotes, escaped as the common encoders
// do by default: \" \\ \n \r \t, other control bytes and <, >, & as \u00XX,
// U+2028 and U+2029 as \u2028 and \u2029, and invalid UTF-8 as \ufffd.
std::string JsonQuote(std::string_view text);

}  // namespace spacetally
