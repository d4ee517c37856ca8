#include "base/duration.h"

#include <optional>
#include <string>

#include "base/strings.h"

namespace spacetally {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|; INT64_MAX is one less

Error Invalid(std::string_view orig) { return Error("time: invalid duration " + Quote(orig)); }

uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  // Both the micro sign (U+00B5) and the Greek mu (U+03BC) are accepted.
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

// Appends the fraction v / 10^prec (".5", ".123") without trailing zeros and
// returns the integer part; nothing is written when the fraction is zero.
uint64_t FormatFraction(uint64_t v, int prec, std::string& reversed) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) reversed.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) reversed.push_back('.');
  return v;
}

void FormatInt(uint64_t v, std::string& reversed) {
  do {
    reversed.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

// The steps of ParseDuration, each consuming what it reads from `text`.

// The whole part of a number; nullopt when it has more digits than fit (an
// overflow, not a rounding). `any`: whether there was a digit.
std::optional<uint64_t> ConsumeWhole(std::string_view& text, bool& any) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    if (v > kLimit / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    if (v > kLimit) return std::nullopt;
  }
  any = i > 0;
  text.remove_prefix(i);
  return v;
}

// A number's fraction, `digits` / `scale`, when a '.' comes next: digits
// beyond what 63 bits hold are consumed but ignored.
struct Fraction {
  uint64_t digits = 0;
  double scale = 1;
  bool any = false;  // whether there was a digit after the '.'
};

Fraction ConsumeFraction(std::string_view& text) {
  Fraction r;
  if (text.empty() || text[0] != '.') return r;
  text.remove_prefix(1);
  bool overflow = false;
  size_t j = 0;
  for (; j < text.size() && IsDigit(text[j]); ++j) {
    if (overflow) continue;
    if (r.digits > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = r.digits * 10 + static_cast<uint64_t>(text[j] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    r.digits = y;
    r.scale *= 10;
  }
  r.any = j > 0;
  text.remove_prefix(j);
  return r;
}

// The unit after a number, in nanoseconds.
Result<uint64_t> ConsumeUnit(std::string_view& text, std::string_view orig) {
  size_t u = 0;
  while (u < text.size() && text[u] != '.' && !IsDigit(text[u])) ++u;
  if (u == 0) return Error("time: missing unit in duration " + Quote(orig));
  std::string_view unit_text = text.substr(0, u);
  text.remove_prefix(u);
  const uint64_t unit = UnitNanos(unit_text);
  if (unit == 0) {
    return Error("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig));
  }
  return unit;
}

// One element of a duration ("1.5h"), in nanoseconds; `text` is not empty.
Result<uint64_t> ConsumeElement(std::string_view& text, std::string_view orig) {
  if (!(text[0] == '.' || IsDigit(text[0]))) return Invalid(orig);
  bool pre = false;
  const std::optional<uint64_t> whole = ConsumeWhole(text, pre);
  if (!whole) return Invalid(orig);
  const Fraction frac = ConsumeFraction(text);
  if (!pre && !frac.any) return Invalid(orig);
  const Result<uint64_t> unit = ConsumeUnit(text, orig);
  if (!unit.ok()) return unit.error();
  uint64_t v = *whole;
  if (v > kLimit / *unit) return Invalid(orig);
  v *= *unit;
  if (frac.digits > 0) {
    // A double keeps fractions of an hour exact to the nanosecond: the
    // added part is at most 3.6e12.
    v += static_cast<uint64_t>(static_cast<double>(frac.digits) *
                               (static_cast<double>(*unit) / frac.scale));
    if (v > kLimit) return Invalid(orig);
  }
  return v;
}

}  // namespace

Result<int64_t> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return int64_t{0};
  if (text.empty()) return Invalid(orig);

  uint64_t total = 0;
  while (!text.empty()) {
    Result<uint64_t> v = ConsumeElement(text, orig);
    if (!v.ok()) return v.error();
    total += *v;
    if (total > kLimit) return Invalid(orig);
  }
  if (neg) return static_cast<int64_t>(0 - total);  // two's complement: kLimit gives INT64_MIN
  if (total > kLimit - 1) return Invalid(orig);
  return static_cast<int64_t>(total);
}

std::string FormatDuration(int64_t nanoseconds) {
  // Built back to front, then reversed: each step peels the lowest unit off.
  std::string r;
  const bool neg = nanoseconds < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(nanoseconds) : static_cast<uint64_t>(nanoseconds);
  if (u < 1'000'000'000) {
    int prec = 0;
    r.push_back('s');
    if (u == 0) return "0s";
    if (u < 1'000) {
      r.push_back('n');
    } else if (u < 1'000'000) {
      prec = 3;
      r.append("\xB5\xC2");  // "µ" reversed
    } else {
      prec = 6;
      r.push_back('m');
    }
    u = FormatFraction(u, prec, r);
    FormatInt(u, r);
  } else {
    r.push_back('s');
    u = FormatFraction(u, 9, r);
    FormatInt(u % 60, r);
    u /= 60;
    if (u > 0) {
      r.push_back('m');
      FormatInt(u % 60, r);
      u /= 60;
      if (u > 0) {
        r.push_back('h');
        FormatInt(u, r);
      }
    }
  }
  if (neg) r.push_back('-');
  return std::string(r.rbegin(), r.rend());
}

}  // namespace spacetally
