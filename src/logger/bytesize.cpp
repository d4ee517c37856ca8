#include "logger/bytesize.h"

#include <array>
#include <string>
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

// The number before the unit, its commas already dropped.
Result<double> ParseSize(const std::string& num) {
  double value = 0;
  switch (ParseNumber(num, &value, std::chars_format::fixed)) {
    case ParseStatus::kOk:
      return value;
    case ParseStatus::kOutOfRange: {
      // Only a value below the smallest double can underflow; it is 0 bytes
      // either way. Anything with a non-zero whole part overflowed.
      std::string_view whole = std::string_view(num).substr(0, num.find('.'));
      if (whole.find_first_not_of('0') == std::string_view::npos) return 0.0;
      return Error("parsing " + Quote(num) + ": value out of range");
    }
    case ParseStatus::kInvalid:
      break;
  }
  return Error("parsing " + Quote(num) + ": invalid syntax");
}

}  // namespace

Result<uint64_t> ParseBytes(std::string_view text) {
  size_t run = 0;
  while (run < text.size() && (IsDigit(text[run]) || text[run] == '.' || text[run] == ',')) {
    ++run;
  }
  std::string num;
  num.reserve(run);
  for (char c : text.substr(0, run)) {
    if (c != ',') num.push_back(c);
  }
  Result<double> number = ParseSize(num);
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
