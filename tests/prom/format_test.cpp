/*
 * Pins down the text rules of the metrics endpoint by calling the functions directly, with no
 * server or registry involved. It covers how a double is written, how help and label values are
 * escaped, and how the Accept and Accept-Encoding headers choose a format and a compression. Most
 * cases are table rows that pair an input with its exact result, and a failing row prints its
 * reason or wanted text. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "prom/expfmt.h"
#include "prom/text.h"

namespace spacetally::prom {
namespace {

// The decimal exponent chooses the notation: -4 to 5 is written plainly, anything outside with an
// exponent. So 123456 stays as it is, while 1234567 becomes 1.234567e+06. The digits are the
// fewest that read back as the same double, which keeps 0.1 from growing a tail. Exponents carry a
// sign and at least two digits, negative zero loses its sign, and positive infinity keeps its
// plus.
TEST(FormatFloat, MatchesShortestGStyle) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {4096, "4096"},
      {123456, "123456"},  // exponent 5: last plain one
      {100000, "100000"},
      {999999, "999999"},
      {1000000, "1e+06"},  // exponent 6: first exponent form
      {1234567, "1.234567e+06"},
      {1048576, "1.048576e+06"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},  // exponent -4: last plain one
      {0.00012345, "0.00012345"},
      {0.00001, "1e-05"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {9007199254740992.0, "9.007199254740992e+15"},  // 2^53, the exactness limit
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
}

TEST(FormatFloat, RoundTripsAroundPowersOfTen) {
  // The range crosses both places where the notation changes, between 1e-5 and 1e-4 and between
  // 1e5 and 1e6.
  for (int e = -8; e <= 8; ++e) {
    // 1.0 sits at the start of a decade and 9.99 near its end, while 3.0000000000000004 needs 17
    // significant digits and would show any loss of precision.
    for (double m : {1.0, 1.5, 9.99, 3.0000000000000004}) {
      double v = m * std::pow(10.0, e);
      std::string s = FormatFloat(v);
      // Exact equality is intended: the text must give back the same double, not a near one.
      EXPECT_EQ(std::stod(s), v) << s;
      bool exp_form = s.find('e') != std::string::npos;
      // Worked out from v itself, independently of the formatter. For 9.99e5 the logarithm is
      // about 5.9996, so the floor is 5 and plain notation is expected; for 1.5e-5 it is about
      // -4.82, so the floor is -5 and an exponent is expected.
      int decimal_exp = static_cast<int>(std::floor(std::log10(v)));
      if (v != 1) {
        EXPECT_EQ(exp_form, decimal_exp < -4 || decimal_exp > 5) << s;
      }
    }
  }
}

TEST(TextFormat, EscapesHelpAndLabelValuesSoNoLineCanBeForged) {
  // Help text gets backslashes and line feeds escaped but keeps its quotes, because nothing there
  // is delimited by them. Label values are quoted, so their quotes need escaping too.
  MetricFamily f{"m", "a \\ b\nc \"q\"", MetricType::kGauge, {}};
  // A path holding a line feed and a quote must stay one sample line.
  MetricRecord r{{{"path", "/x\"} 1\nm{path=\"/y\\"}}, 4096, {}, {}};
  std::string out;
  // Both functions append to out, so the header has to be written before the sample that depends
  // on its TYPE line.
  AppendTextHeader(out, f);
  AppendTextSample(out, f, r);
  EXPECT_EQ(out,
            "# HELP m a \\\\ b\\nc \"q\"\n"
            "# TYPE m gauge\n"
            "m{path=\"/x\\\"} 1\\nm{path=\\\"/y\\\\\"} 4096\n");
}

// The rows show these rules: the acceptable entry with the highest q decides, and the earlier one
// wins a tie. An entry that names no offered format is passed over, and text is the result when
// nothing is left. The escaping scheme is tracked separately: in
// "text/html;escaping=values,text/plain" the second entry picks the format, yet the scheme comes
// from the first.
TEST(NegotiateFormat, Table) {
  const std::string text = "text/plain; version=0.0.4; charset=utf-8";
  // Ends at "encoding=" so that each row can add its own value. Response types have a space after
  // each semicolon while pb, the request spelling, has none, so the reply cannot be a mere copy of
  // the header.
  const std::string proto =
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";
  const std::string pb = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";
  struct Case {
    std::string accept;
    Format format;
    // Compared as a whole, so parameter order and spacing matter as much as the values.
    std::string content_type;
    const char* why;
  } cases[] = {
      {"", Format::kText, text + "; escaping=underscores", "no header"},
      {pb + ";encoding=delimited", Format::kProtoDelimited,
       proto + "delimited; escaping=underscores", "delimited"},
      {pb + ";encoding=text", Format::kProtoText, proto + "text; escaping=underscores", "text"},
      {pb + ";encoding=compact-text", Format::kProtoCompactText,
       proto + "compact-text; escaping=underscores", "compact"},
      {pb + ";encoding=other", Format::kText, text + "; escaping=underscores", "unknown encoding"},
      {"application/vnd.google.protobuf;encoding=delimited", Format::kText,
       text + "; escaping=underscores", "no proto parameter"},
      {"application/openmetrics-text; version=1.0.0", Format::kText,
       text + "; escaping=underscores", "OpenMetrics is not offered"},
      {"*/*", Format::kText, text + "; escaping=underscores", "wildcard"},
      {"application/*;proto=io.prometheus.client.MetricFamily;encoding=delimited", Format::kText,
       text + "; escaping=underscores", "wildcard subtype never matches"},
      {"text/plain;version=0.0.5," + pb + ";encoding=delimited", Format::kProtoDelimited,
       proto + "delimited; escaping=underscores", "other text version passes over"},
      {"text/plain;q=0.5," + pb + ";encoding=delimited", Format::kProtoDelimited,
       proto + "delimited; escaping=underscores", "higher q wins over order"},
      {pb + ";encoding=delimited;q=0.5,text/plain;q=0.5", Format::kProtoDelimited,
       proto + "delimited; escaping=underscores", "equal q: earlier wins"},
      {"text/plain;q=0.5," + pb + ";encoding=delimited;q=0.5", Format::kText,
       text + "; escaping=underscores", "equal q: earlier wins (text)"},
      {pb + ";encoding=delimited;escaping=allow-utf-8,text/plain;q=0.5", Format::kProtoDelimited,
       proto + "delimited; escaping=allow-utf-8", "escaping of the deciding entry"},
      {"text/plain;escaping=dots;q=0.9," + pb + ";encoding=delimited;q=0.1", Format::kText,
       text + "; escaping=dots", "escaping text"},
      {"text/html;escaping=values,text/plain", Format::kText, text + "; escaping=values",
       "escaping of an earlier, non-matching entry counts"},
      {"text/plain,*/*;escaping=values", Format::kText, text + "; escaping=underscores",
       "entries after the deciding one do not count"},
      {"text/plain;escaping=bogus", Format::kText, text + "; escaping=underscores",
       "unknown scheme ignored"},
      {pb + ";encoding=delimited;q=0,text/plain;q=0.1", Format::kText,
       text + "; escaping=underscores", "q=0 means not acceptable"},
      {"Application/Vnd.Google.Protobuf;Proto=\"io.prometheus.client.MetricFamily\";encoding="
       "delimited",
       Format::kProtoDelimited, proto + "delimited; escaping=underscores",
       "type case-insensitive, quoted value"},
      {"garbage, ;;, text", Format::kText, text + "; escaping=underscores", "malformed"},
      // A weight outside HTTP's grammar makes the entry malformed: it is
      // ignored, never clamped into range.
      {"text/plain;q=0.5," + pb + ";encoding=delimited;q=2", Format::kText,
       text + "; escaping=underscores", "q=2: the delimited entry is ignored"},
      {pb + ";encoding=delimited;q=1.5", Format::kText, text + "; escaping=underscores",
       "q=1.5 ignored, nothing left"},
      {pb + ";encoding=delimited;q=abc,text/plain;q=0.1", Format::kText,
       text + "; escaping=underscores", "unparsable q"},
      {pb + ";encoding=delimited;escaping=dots;q=0.0001,text/plain", Format::kText,
       text + "; escaping=underscores", "four decimals: ignored, its escaping too"},
      {pb + ";encoding=delimited;q=\"0.9\",text/plain;q=0.5", Format::kText,
       text + "; escaping=underscores", "a quoted weight is not a qvalue"},
      {pb + ";encoding=delimited;q=.9,text/plain;q=0.5", Format::kText,
       text + "; escaping=underscores", "no leading digit"},
      {pb + ";encoding=delimited;q=-0,text/plain;q=0.5", Format::kText,
       text + "; escaping=underscores", "signed"},
      {pb + ";encoding=delimited;q=1e0,text/plain;q=0.5", Format::kText,
       text + "; escaping=underscores", "exponent"},
      {"text/plain;q=0.999," + pb + ";encoding=delimited;q=1.000", Format::kProtoDelimited,
       proto + "delimited; escaping=underscores", "1.000 is the top weight"},
      {"text/plain;q=0.001," + pb + ";encoding=delimited;Q=0.002", Format::kProtoDelimited,
       proto + "delimited; escaping=underscores", "thousandths compare exactly; Q in capitals"},
      {"text/plain;q=0.5," + pb + ";encoding=delimited;q=1.", Format::kProtoDelimited,
       proto + "delimited; escaping=underscores", "\"1.\" is one"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every wrong row.
  for (const Case& c : cases) {
    NegotiatedFormat got = NegotiateFormat(c.accept);
    EXPECT_EQ(got.format, c.format) << c.why;
    EXPECT_EQ(got.content_type, c.content_type) << c.why;
  }
}

// Weights follow the same grammar as in Accept, but the choice differs in two ways. A tie goes to
// gzip whatever the header order, and a wildcard alone selects no compression. For "gzip;q=1.5,
// zstd;q=0.5" the gzip entry is dropped as malformed, which leaves zstd; had 1.5 been clamped to
// 1, gzip would have won. Identity is the result whenever no offered coding remains.
TEST(NegotiateEncoding, Table) {
  struct Case {
    const char* header;
    Encoding want;
    const char* why;
  } cases[] = {
      {"", Encoding::kIdentity, "no header"},
      {"gzip", Encoding::kGzip, "gzip only"},
      {"zstd", Encoding::kZstd, "zstd only"},
      {"gzip, zstd", Encoding::kGzip, "equal q: first offer"},
      {"zstd, gzip", Encoding::kGzip, "offer order, not header order"},
      {"zstd;q=1, gzip;q=0.5", Encoding::kZstd, "higher q"},
      {"gzip;q=0.5, zstd;q=0.9", Encoding::kZstd, "higher q"},
      {"*", Encoding::kIdentity, "wildcard alone: identity"},
      {"gzip;q=0", Encoding::kIdentity, "refused"},
      {"br", Encoding::kIdentity, "not offered"},
      {"GZIP", Encoding::kIdentity, "names are case-sensitive"},
      {"identity;q=0.5, gzip", Encoding::kGzip, "gzip higher"},
      {"*;q=0.5, zstd", Encoding::kZstd, "explicit beats wildcard"},
      {"gzip;q=2, zstd;q=0.1", Encoding::kZstd, "bad q drops the entry"},
      // The same weight grammar as Accept: a malformed weight drops the entry.
      {"gzip;q=1.5, zstd;q=0.5", Encoding::kZstd, "q above 1: gzip ignored"},
      {"gzip;q=abc", Encoding::kIdentity, "unparsable q: nothing left"},
      {"gzip;q=1.001, zstd;q=0.001", Encoding::kZstd, "1 takes only zeros after the point"},
      {"gzip;q=0.5000, zstd;q=0.4", Encoding::kZstd, "at most three decimals"},
      {"gzip;q=\"1\", zstd;q=0.4", Encoding::kZstd, "a quoted weight is not a qvalue"},
      {"gzip;q=0.667, zstd;q=0.666", Encoding::kGzip, "thousandths"},
      {"zstd;q=1.000, gzip;q=0.999", Encoding::kZstd, "1.000 is one"},
      {"gzip;q=0.000", Encoding::kIdentity, "0.000 is a refusal"},
      {"deflate, gzip;q=1.0, *;q=0.5", Encoding::kGzip, "browser-like"},
  };
  for (const Case& c : cases) EXPECT_EQ(NegotiateEncoding(c.header), c.want) << c.why;
}

}  // namespace
}  // namespace spacetally::prom
