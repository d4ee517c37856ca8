#include "logger/bytesize.h"

#include <array>
#include <charconv>
#include <string>
#include <system_error>
#include <utility>

#include "base/strings.h"

namespace spacetally::logger {
namespace {

struct Unit {
  std::string_view name;
  double factor;
};

// Powers of 1000 and 1024 up to exa; every factor is exact in a double.
constexpr std::array<Unit, 26> kUnits = {{
    {"", 1.0},       {"b", 1.0},      {"k", 1e3},      {"kb", 1e3},     {"ki", 0x1p10},
    {"kib", 0x1p10}, {"m", 1e6},      {"mb", 1e6},     {"mi", 0x1p20},  {"mib", 0x1p20},
    {"g", 1e9},      {"gb", 1e9},     {"gi", 0x1p30},  {"gib", 0x1p30}, {"t", 1e12},
    {"tb", 1e12},    {"ti", 0x1p40},  {"tib", 0x1p40}, {"p", 1e15},     {"pb", 1e15},
    {"pi", 0x1p50},  {"pib", 0x1p50}, {"e", 1e18},     {"eb", 1e18},    {"ei", 0x1p60},
    {"eib", 0x1p60},
}};

// The UTF-8 forms of Unicode's White_Space characters, so "10\u00a0MB"
// is read like "10 MB".
constexpr std::array<std::string_view, 25> kSpaces = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80",
};

template <typename Match>
size_t SpaceLength(std::string_view s, Match match) {
  for (std::string_view sp : kSpaces) {
    if (match(s, sp)) return sp.size();
  }
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  auto prefix = [](std::string_view t, std::string_view sp) { return t.starts_with(sp); };
  auto suffix = [](std::string_view t, std::string_view sp) { return t.ends_with(sp); };
  while (size_t n = SpaceLength(s, prefix)) s.remove_prefix(n);
  while (size_t n = SpaceLength(s, suffix)) s.remove_suffix(n);
  return s;
}

Result<double> ParseNumber(const std::string& num) {
  double value = 0;
  const char* end = num.data() + num.size();
  auto [ptr, ec] = std::from_chars(num.data(), end, value, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range && ptr == end) {
    // Only a value below the smallest double can underflow; it is 0 bytes
    // either way. Anything with a non-zero whole part overflowed.
    std::string_view whole = std::string_view(num).substr(0, num.find('.'));
    if (whole.find_first_not_of('0') == std::string_view::npos) return 0.0;
    return Error("parsing " + Quote(num) + ": value out of range");
  }
  if (ec != std::errc() || ptr != end) return Error("parsing " + Quote(num) + ": invalid syntax");
  return value;
}

}  // namespace

Result<uint64_t> ParseBytes(std::string_view text) {
  size_t run = 0;
  while (run < text.size() &&
         ((text[run] >= '0' && text[run] <= '9') || text[run] == '.' || text[run] == ',')) {
    ++run;
  }
  std::string num;
  num.reserve(run);
  for (char c : text.substr(0, run)) {
    if (c != ',') num.push_back(c);
  }
  Result<double> number = ParseNumber(num);
  if (!number.ok()) return number.error();

  std::string unit = AsciiLower(TrimSpace(text.substr(run)));
  for (const Unit& u : kUnits) {
    if (u.name != unit) continue;
    double bytes = *number * u.factor;
    if (bytes >= 0x1p64) return Error("too large: " + std::string(text));
    return static_cast<uint64_t>(bytes);
  }
  return Error("unhandled size name: " + unit);
}

Result<int64_t> ParseLogSize(std::string_view text) {
  Result<uint64_t> bytes = ParseBytes(text);
  if (!bytes.ok()) return bytes.error();
  if (*bytes > static_cast<uint64_t>(INT64_MAX)) return Error("too large: " + std::string(text));
  return static_cast<int64_t>(*bytes);
}

}  // namespace spacetally::logger
