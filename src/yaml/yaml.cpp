/*
 * Decides what a plain YAML scalar means and words parser errors. Resolve tries null, the boolean
 * spellings, integer and float in that order, and whatever matches none of them stays text. The
 * integer and float parsers take their own copy of the text, strip underscores and a sign, and
 * leave the digits to ParseNumber.
 */
#include "yaml/yaml.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/strings.h"

namespace spacetally::yaml {
namespace {

// The comparison is exact, so "True" is a boolean for Resolve while "tRue" is not.
bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

// Removes a leading sign from `s`; whether it was '-'.
bool TakeSign(std::string_view& s) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
  const bool neg = s[0] == '-';
  s.remove_prefix(1);
  return neg;
}

// Go-style integer literal after "_" removal: sign, then 0x / 0o / 0b / 0
// prefixes or decimal.
bool ParseYamlInt(std::string plain, int64_t* out, bool* big) {
  std::erase(plain, '_');
  std::string_view s = plain;
  const bool neg = TakeSign(s);
  int base = 10;
  // The size test asks for at least one character after the prefix. A lone "0" passes all four
  // branches and stays decimal, while "010" is octal and gives 8.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16, s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8, s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2, s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8, s.remove_prefix(1);
  }
  uint64_t u = 0;
  switch (ParseNumber(s, &u, base)) {
    case ParseStatus::kOk:
      break;
    // Still a well-formed integer, so the result is true with `big` set; false would let Resolve
    // read it as a float and lose digits.
    case ParseStatus::kOutOfRange:
      *big = true;
      return true;
    case ParseStatus::kInvalid:
      return false;
  }
  constexpr uint64_t kMin = uint64_t{1} << 63;
  // The negative range reaches one further: 9223372036854775808 fits only with a minus sign.
  // Negating as 0 - u in unsigned arithmetic avoids the signed overflow that this value would
  // cause.
  if (neg ? u > kMin : u > kMin - 1) {
    *big = true;
    return true;
  }
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

// ParseYamlFloat's number after its sign:
// (\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsUnsignedFloat(std::string_view s) {
  size_t i = 0, digits = 0;
  auto digit = [&](size_t k) { return k < s.size() && IsDigit(s[k]); };
  while (digit(i)) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac = 0;
    while (digit(i)) ++i, ++frac;
    // Digits may be missing on one side of the point but not both: "5." and ".5" pass, "." does
    // not.
    if (digits == 0 && frac == 0) return false;
  } else if (digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent needs a digit, so "1e" and "1e+" are not numbers.
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? and the .inf/.nan forms.
bool ParseYamlFloat(std::string plain, double* out) {
  std::erase(plain, '_');
  std::string_view s = plain;
  const bool neg = TakeSign(s);
  if (OneOf(s, {".inf", ".Inf", ".INF"})) {
    *out = neg ? -INFINITY : INFINITY;
    return true;
  }
  // Compared with the sign still on, unlike infinity: "-.inf" is a float, but "-.nan" fails the
  // grammar below and stays text.
  if (OneOf(plain, {".nan", ".NaN", ".NAN"})) {
    *out = NAN;
    return true;
  }
  if (!IsUnsignedFloat(s)) return false;
  double v = 0;
  switch (ParseNumber(s, &v)) {
    case ParseStatus::kOk:
      break;
    // "1e999" ends as infinity and "1e-999" as zero; the sign is applied afterwards.
    case ParseStatus::kOutOfRange:
      // strtod's rule: too large is infinite, too small is zero; the
      // exponent's sign tells which well enough for a configuration value.
      v = s.find("e-") != std::string_view::npos || s.find("E-") != std::string_view::npos
              ? 0
              : INFINITY;
      break;
    case ParseStatus::kInvalid:
      return false;
  }
  *out = neg ? -v : v;
  return true;
}

}  // namespace

Scalar Resolve(const YAML::Node& node) {
  Scalar r;
  if (node.IsNull()) {
    r.kind = Scalar::Kind::kNull;
    return r;
  }
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  // Quoted scalars ("!") and explicit strings are text whatever they hold.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return r;
  if (OneOf(text, {"", "~", "null", "Null", "NULL"})) {
    r.kind = Scalar::Kind::kNull;
  } else if (OneOf(text,
                   {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
    r.kind = Scalar::Kind::kBool, r.b = true;
  } else if (OneOf(text,
                   {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
    r.kind = Scalar::Kind::kBool, r.b = false;
  } else {
    bool big = false;
    // Integers go first because "10" also fits the float grammar. For a big integer r.i keeps its
    // 0, so callers must look at the kind before the value.
    if (ParseYamlInt(text, &r.i, &big)) {
      r.kind = big ? Scalar::Kind::kBigInt : Scalar::Kind::kInt;
    } else if (ParseYamlFloat(text, &r.f)) {
      r.kind = Scalar::Kind::kFloat;
    }
  }
  return r;
}

Error ParserError(const YAML::Exception& e) {
  // The parser's marks count from zero, hence the + 1 on line and column.
  if (e.mark.is_null()) return Error("yaml: " + e.msg);
  return Error("yaml: line " + std::to_string(e.mark.line + 1) + ", column " +
               std::to_string(e.mark.column + 1) + ": " + e.msg);
}

}  // namespace spacetally::yaml
