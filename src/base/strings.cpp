/*
 * Trims, decodes, checks, counts and quotes text, and sorts the outcome of number parsing into
 * three cases. DecodeRune is the centre: validation, counting and both quoting functions rely on
 * it, and a length of 0 is their sign of a malformed byte. Validation then gives up, while the
 * others step over one byte and go on, so bad input neither stops nor stalls them. Trimming
 * matches byte patterns instead and returns views into the caller's text, which must outlive them.
 */
#include "base/strings.h"

#include <array>
#include <cstdint>

namespace spacetally {
namespace {

// The UTF-8 forms of Unicode's White_Space characters.
constexpr std::array<std::string_view, 25> kSpaces = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80",
};

// The length of the white space form that match finds in s, or 0. No UTF-8 form begins or ends
// with another, so the order of the table does not matter.
template <typename Match>
size_t SpaceLength(std::string_view s, Match match) {
  for (std::string_view sp : kSpaces) {
    if (match(s, sp)) return sp.size();
  }
  return 0;
}

constexpr char kHex[] = "0123456789abcdef";

// `prefix` and then the byte in two lower-case hex digits.
void AppendHex(std::string& out, std::string_view prefix, char32_t byte) {
  out.append(prefix);
  out.push_back(kHex[(byte >> 4) & 15]);
  out.push_back(kHex[byte & 15]);
}

// The backslash escape of a quote, a backslash or a named control
// character, or null; JSON names only \n, \r and \t among the controls.
const char* NamedEscape(char32_t r, bool json) {
  switch (r) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\a':
      return json ? nullptr : "\\a";
    case '\b':
      return json ? nullptr : "\\b";
    case '\f':
      return json ? nullptr : "\\f";
    case '\v':
      return json ? nullptr : "\\v";
    default:
      return nullptr;
  }
}

}  // namespace

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Strips one white space character per pass from the front, then from the back. On empty text no
// form matches, so both loops end.
std::string_view TrimSpace(std::string_view text) {
  auto prefix = [](std::string_view t, std::string_view sp) { return t.starts_with(sp); };
  auto suffix = [](std::string_view t, std::string_view sp) { return t.ends_with(sp); };
  while (size_t n = SpaceLength(text, prefix)) text.remove_prefix(n);
  while (size_t n = SpaceLength(text, suffix)) text.remove_suffix(n);
  return text;
}

// The lead byte gives the length; its low bits and six bits from each following byte make up the
// value. For C2 A0 that is 2, then 2 << 6 | 0x20 = 0xA0. *rune is left alone when the result is 0.
size_t DecodeRune(std::string_view text, char32_t* rune) {
  if (text.empty()) return 0;
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  size_t len;
  char32_t r;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the loop, which would otherwise read past the end of a truncated text.
  if (len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // min is the smallest value that needs len bytes, so C0 80, which decodes to 0, is turned down
  // as overlong.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

size_t RuneCount(std::string_view text) {
  size_t n = 0;
  char32_t r;
  while (!text.empty()) {
    size_t len = DecodeRune(text, &r);
    text.remove_prefix(len == 0 ? 1 : len);
    ++n;
  }
  return n;
}

ParseStatus ParseStatusOf(std::from_chars_result result, std::string_view text) {
  // A range error still marks where the number ended, so trailing bytes are
  // the first fault.
  if (result.ptr != text.data() + text.size()) return ParseStatus::kInvalid;
  // For a 32-bit int, "99999999999" gets here; with an x after it, the check above has already
  // answered kInvalid.
  if (result.ec == std::errc::result_out_of_range) return ParseStatus::kOutOfRange;
  if (result.ec != std::errc()) return ParseStatus::kInvalid;
  return ParseStatus::kOk;
}

ParseStatus ParseNumber(std::string_view text, double* out, std::chars_format format) {
  double value = 0;
  ParseStatus status =
      ParseStatusOf(std::from_chars(text.data(), text.data() + text.size(), value, format), text);
  if (status == ParseStatus::kOk) *out = value;
  return status;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    size_t n = DecodeRune(text.substr(i), &r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    size_t n = DecodeRune(text.substr(i), &r);
    if (n == 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (const char* escape = NamedEscape(r, false)) {
      out += escape;
    } else if (r < 0x20 || r == 0x7F) {
      AppendHex(out, "\\x", r);
    } else if (r >= 0x80 && r < 0xA0) {
      AppendHex(out, "\\u00", r);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of 0x80 and above fall outside this range whether char is signed or not.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string JsonQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (const char* escape = NamedEscape(c, true)) {
        out += escape;
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        AppendHex(out, "\\u00", c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    char32_t r;
    size_t n = DecodeRune(text.substr(i), &r);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace spacetally
