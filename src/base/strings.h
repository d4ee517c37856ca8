// Text helpers shared by every module: character classes, trimming, UTF-8,
// quoting and whole-text number parsing.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace spacetally {

// ASCII digits only: a locale's other digits are not numbers here.
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// ASCII letters only, whatever the locale.
constexpr bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The text without leading and trailing blanks (spaces and tabs): the
// optional white space of HTTP header values and of template actions.
std::string_view Trim(std::string_view text);

// The text without leading and trailing Unicode white space (the UTF-8 forms
// of every White_Space character, so "10\u00a0MB" reads like "10 MB").
std::string_view TrimSpace(std::string_view text);

// Decodes the UTF-8 sequence at the start of `text` into *rune and returns
// its length; 0 when the bytes there are not a well-formed sequence (a stray
// byte, an overlong form, a surrogate, a value past U+10FFFF, a truncated
// sequence or an empty text).
size_t DecodeRune(std::string_view text, char32_t* rune);

// The characters in the text, each byte that starts no well-formed sequence
// counted as one (a terminal shows it as one replacement character).
size_t RuneCount(std::string_view text);

// The text in double quotes with Go-style escapes (\" \\ \n \t \xNN for
// invalid UTF-8 bytes and control bytes, \u00XX for C1 controls), the form
// messages use where a value may hold arbitrary bytes.
std::string Quote(std::string_view text);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool IsValidUtf8(std::string_view text);

// Lower-cases ASCII letters only; other bytes are kept.
std::string AsciiLower(std::string_view text);

enum class ParseStatus { kOk, kInvalid, kOutOfRange };

// What a std::from_chars call over the whole of `text` came to.
ParseStatus ParseStatusOf(std::from_chars_result result, std::string_view text);

// The whole text as a number by std::from_chars' rules (no leading '+' or
// blanks; a double in the general format unless `format` says otherwise):
// kInvalid unless every byte belongs to the number, kOutOfRange for a
// number T cannot hold. *out is set only on kOk. Each caller checks its own
// grammar first and decides what a range error means for it.
template <typename T>
ParseStatus ParseNumber(std::string_view text, T* out, int base = 10) {
  T value{};
  ParseStatus status =
      ParseStatusOf(std::from_chars(text.data(), text.data() + text.size(), value, base), text);
  if (status == ParseStatus::kOk) *out = value;
  return status;
}

ParseStatus ParseNumber(std::string_view text, double* out,
                        std::chars_format format = std::chars_format::general);

// The text as a JSON string with its quotes, escaped as the common encoders
// do by default: \" \\ \n \r \t, other control bytes and <, >, & as \u00XX,
// U+2028 and U+2029 as \u2028 and \u2029, and invalid UTF-8 as \ufffd.
std::string JsonQuote(std::string_view text);

}  // namespace spacetally
