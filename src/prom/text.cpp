/*
 * Builds the text form of metric families and samples by appending to a string the caller owns.
 * Header and sample calls write their parts in order, passing help and label values through one
 * escaper and numbers through AppendFloat. Nothing is remembered between calls, so putting a
 * family's header before its samples is up to the caller.
 */
#include "prom/text.h"

#include <charconv>
#include <cmath>

namespace spacetally::prom {
namespace {

// Unescaped runs are copied whole: `start` marks the first byte not yet written, and each escape
// flushes the run before it. With `quote`, a"b becomes a\"b; without it the quote stays as it is.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char* rep = nullptr;
    if (c == '\\') {
      rep = "\\\\";
    } else if (c == '\n') {
      rep = "\\n";
    } else if (c == '"' && quote) {
      rep = "\\\"";
    }
    if (rep == nullptr) continue;
    out.append(text.substr(start, i - start));
    out.append(rep);
    start = i + 1;
  }
  out.append(text.substr(start));
}

const char* TypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kSummary:
      return "summary";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kUntyped:
      break;
  }
  return "untyped";
}

// The first value set wins, in the order gauge, counter, untyped; a record with none of them is
// written as 0.
double RecordValue(const MetricRecord& r) {
  if (r.gauge) return *r.gauge;
  if (r.counter) return *r.counter;
  if (r.untyped) return *r.untyped;
  return 0;
}

}  // namespace

void AppendFloat(std::string& out, double v) {
  // Negative zero compares equal to 0, so it loses its sign here.
  if (v == 0) {
    out += '0';
    return;
  }
  if (v == 1) {
    out += '1';
    return;
  }
  if (v == -1) {
    out += "-1";
    return;
  }
  // NaN and the infinities must leave before to_chars: their text has no 'e', which the parsing
  // below relies on.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The shortest round-trip digits come in exponent form ("-1.2345e+06");
  // within the plain range they are laid out again without the exponent.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;  // 64 bytes always hold a double
  std::string_view sci(buf, end - buf);
  const size_t e = sci.find('e');
  // The exponent is not NUL-terminated in buf; parse it within the view.
  int exp = 0;
  const char* exp_begin = sci.data() + e + 1;
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, sci.data() + sci.size(), exp);
  if (exp < -4 || exp > 5) {
    out.append(sci);
    return;
  }
  std::string_view mant = sci.substr(0, e);
  if (mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  digits += mant[0];
  // A one-digit mantissa such as "5" has no point; "1.25" gives the digits "125".
  if (mant.size() > 2) digits.append(mant.substr(2));  // skip the "."
  if (exp < 0) {
    out += "0.";
    // 0.00123 is 1.23e-03: two zeros after the point, then "123".
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  const size_t int_len = static_cast<size_t>(exp) + 1;
  // 1200 is 1.2e+03: digits "12" padded to four places. 123.45 is 1.2345e+02: split after three
  // digits.
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
}

std::string FormatFloat(double v) {
  std::string out;
  AppendFloat(out, v);
  return out;
}

void AppendTextHeader(std::string& out, const MetricFamily& family) {
  AppendTextHeader(out, family.name, family.help, family.type);
}

void AppendTextHeader(std::string& out, std::string_view name, std::string_view help,
                      MetricType type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  // Help text stands unquoted, so its double quotes need no escape.
  AppendEscaped(out, help, false);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += TypeName(type);
  out += '\n';
}

void AppendTextSample(std::string& out, const MetricFamily& family, const MetricRecord& record) {
  AppendTextSample(out, family.name, record);
}

void AppendTextSample(std::string& out, std::string_view name, const MetricRecord& record) {
  out += name;
  if (!record.labels.empty()) {
    out += '{';
    for (size_t i = 0; i < record.labels.size(); ++i) {
      if (i > 0) out += ',';
      out += record.labels[i].name;
      out += "=\"";
      AppendEscaped(out, record.labels[i].value, true);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  AppendFloat(out, RecordValue(record));
  out += '\n';
}

}  // namespace spacetally::prom
