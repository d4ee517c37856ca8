// The metrics endpoint as a scraper sees it, over real loopback HTTP.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode.h"
#include "loopback.h"
#include "support.h"

namespace spacetally::prom {
namespace {

using spacetally::testing::Http;
using spacetally::testing::HttpResponse;
namespace dto = io::prometheus::client;

// Prefixes of the expected response types; a table row appends the escaping scheme, or the
// encoding and the escaping scheme.
const std::string kText = "text/plain; version=0.0.4; charset=utf-8; escaping=";
const std::string kProto =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";
// The request side of the protobuf type, written without spaces after the semicolons, unlike the
// response. Rows append the encoding and an optional weight.
const std::string kPb = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";

// Selects how ExpectBody reads a body; the compression is undone before that and plays no part
// here.
enum class Body { kText, kDelimited, kProtoText, kCompact };

// Checks that `body` (already decoded) is the awkward registry in the form.
void ExpectBody(Body form, const std::string& body, const std::string& why) {
  if (form == Body::kText) {
    EXPECT_EQ(body, testing::kAwkwardText) << why;
    return;
  }
  std::vector<dto::MetricFamily> families;
  if (form == Body::kDelimited) {
    auto parsed = testing::ParseDelimited(body);
    // A failed ASSERT leaves only this helper, so the caller goes on with its next table row.
    ASSERT_TRUE(parsed.has_value()) << why;
    families = *parsed;
  } else {
    // Each family is followed by a line feed; in the multi-line form a family
    // ends at an empty line, in the compact form every line is one family.
    size_t start = 0;
    // Splitting is sound even for the path that contains a line feed, because the text format
    // writes it inside a quoted string as an escape. A raw separator can therefore only stand
    // between families.
    const std::string sep = form == Body::kProtoText ? "\n\n" : "\n";
    // Each round parses the text from start up to the separator, then moves start past it; in the
    // multi-line form the two line feeds are the end of the last field and the empty line.
    for (size_t end; (end = body.find(sep, start)) != std::string::npos; start = end + sep.size()) {
      dto::MetricFamily f;
      ASSERT_TRUE(
          google::protobuf::TextFormat::ParseFromString(body.substr(start, end - start), &f))
          << why;
      families.push_back(f);
    }
    // After the last separator nothing may remain, so a family that lacks its closing line feed
    // fails here instead of being skipped.
    EXPECT_EQ(start, body.size()) << why;
  }
  ASSERT_EQ(families.size(), 2u) << why;
  EXPECT_EQ(families[0].name(), "disk_usage_node_disk_usage_bytes");
  EXPECT_EQ(families[1].type(), dto::GAUGE);
  ASSERT_EQ(families[1].metric_size(), 6) << why;
  // Label values sort by bytes: "/Z", "/a", "/back\slash", "/usr", then this path at index 4, and
  // the one starting with byte 0xC3 at index 5. The quote and line feed must come back as part of
  // one label value, not as a second sample.
  EXPECT_EQ(families[1].metric(4).label(0).value(), "/x\"} 1\nforged{path=\"y") << why;
  EXPECT_EQ(families[1].metric(5).gauge().value(), 4096) << why;
}

TEST(MetricsEndpoint, NegotiationTable) {
  testing::ServedRegistry server(testing::AwkwardPaths);
  // Each row gives raw request header lines and the answer expected for them. Weights outside 0 to
  // 1 drop their entry instead of being clamped: with "gzip;q=1.5, zstd;q=0.5" gzip is out and
  // zstd wins at 0.5. When nothing offered is acceptable, the answer falls back to the text format
  // or to no compression, still with status 200.
  struct Case {
    std::vector<std::string> headers;
    std::string content_type;
    std::string content_encoding;  // "" = header absent
    Body body;
    const char* why;
  } cases[] = {
      {{}, kText + "underscores", "", Body::kText, "no Accept, no Accept-Encoding"},
      {{"Accept: application/openmetrics-text; version=1.0.0"},
       kText + "underscores",
       "",
       Body::kText,
       "OpenMetrics only"},
      {{"Accept: */*"}, kText + "underscores", "", Body::kText, "wildcard"},
      {{"Accept: text/plain;version=0.0.4"}, kText + "underscores", "", Body::kText, "text 0.0.4"},
      {{"Accept: " + kPb + ";encoding=delimited;q=1,text/plain;q=0.5"},
       kProto + "delimited; escaping=underscores",
       "",
       Body::kDelimited,
       "delimited over text"},
      {{"Accept: " + kPb + ";encoding=delimited;escaping=allow-utf-8,text/plain;q=0.5"},
       kProto + "delimited; escaping=allow-utf-8",
       "",
       Body::kDelimited,
       "escaping parameter"},
      {{"Accept: " + kPb + ";encoding=text"},
       kProto + "text; escaping=underscores",
       "",
       Body::kProtoText,
       "protobuf text"},
      {{"Accept: " + kPb + ";encoding=compact-text"},
       kProto + "compact-text; escaping=underscores",
       "",
       Body::kCompact,
       "protobuf compact text"},
      {{"Accept: text/plain;q=0.3", "Accept: " + kPb + ";encoding=delimited;q=0.7"},
       kProto + "delimited; escaping=underscores",
       "",
       Body::kDelimited,
       "Accept over two header lines"},
      {{"Accept-Encoding: gzip"}, kText + "underscores", "gzip", Body::kText, "gzip only"},
      {{"Accept-Encoding: gzip, zstd"},
       kText + "underscores",
       "gzip",
       Body::kText,
       "equal q: first offer"},
      {{"Accept-Encoding: zstd;q=1, gzip;q=0.5"},
       kText + "underscores",
       "zstd",
       Body::kText,
       "zstd higher"},
      {{"Accept-Encoding: *"}, kText + "underscores", "", Body::kText, "wildcard alone"},
      {{"Accept-Encoding: gzip;q=0"}, kText + "underscores", "", Body::kText, "gzip refused"},
      {{"Accept-Encoding: br"}, kText + "underscores", "", Body::kText, "not offered"},
      {{"Accept-Encoding: gzip;q=1.5, zstd;q=0.5"},
       kText + "underscores",
       "zstd",
       Body::kText,
       "a weight above 1 drops its entry"},
      {{"Accept-Encoding: gzip;q=abc"},
       kText + "underscores",
       "",
       Body::kText,
       "an unparsable weight drops its entry"},
      {{"Accept: text/plain;q=0.5," + kPb + ";encoding=delimited;q=2"},
       kText + "underscores",
       "",
       Body::kText,
       "Accept follows the same weight grammar"},
      {{"Accept: " + kPb + ";encoding=delimited", "Accept-Encoding: zstd"},
       kProto + "delimited; escaping=underscores",
       "zstd",
       Body::kDelimited,
       "delimited in zstd"},
      {{"Accept: " + kPb + ";encoding=compact-text", "Accept-Encoding: gzip"},
       kProto + "compact-text; escaping=underscores",
       "gzip",
       Body::kCompact,
       "compact in gzip"},
  };
  for (const Case& c : cases) {
    HttpResponse r = Http(server.port(), "GET", "/metrics", c.headers);
    ASSERT_EQ(r.status, 200) << c.why;
    EXPECT_EQ(r.Header("content-type"), c.content_type) << c.why;
    // Checks presence apart from the value, so a header sent with an empty value does not pass as
    // an absent one.
    EXPECT_EQ(r.HasHeader("content-encoding"), !c.content_encoding.empty()) << c.why;
    // Starts as the raw body and is replaced only when the row expects compression; a decoder that
    // fails leaves it empty, which the ASSERT below catches before it is dereferenced.
    std::optional<std::string> body = r.body;
    if (c.content_encoding == "gzip") body = testing::Gunzip(r.body);
    if (c.content_encoding == "zstd") body = testing::Unzstd(r.body);
    EXPECT_EQ(r.Header("content-encoding"), c.content_encoding) << c.why;
    ASSERT_TRUE(body.has_value()) << c.why;
    ExpectBody(c.body, *body, c.why);
  }
}

// The method does not influence the answer: each of these gets the same full text body that GET
// does.
TEST(MetricsEndpoint, AnyMethodIsServedAlike) {
  testing::ServedRegistry server(testing::AwkwardPaths);
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    HttpResponse r = Http(server.port(), method, "/metrics");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, testing::kAwkwardText) << method;
  }
}

TEST(MetricsEndpoint, EmptyGather) {
  // The collector is registered but pushes nothing, so the gather succeeds with no families and
  // must not be taken for an error.
  testing::ServedRegistry server([](SampleSink&) {});
  struct Case {
    const char* encoding;
    std::optional<std::string> (*decode)(const std::string&);
  } cases[] = {{"identity", nullptr}, {"gzip", testing::Gunzip}, {"zstd", testing::Unzstd}};
  for (const Case& c : cases) {
    HttpResponse r =
        Http(server.port(), "GET", "/metrics", {std::string("Accept-Encoding: ") + c.encoding});
    EXPECT_EQ(r.status, 200) << c.encoding;
    EXPECT_EQ(r.Header("content-type"), kText + "underscores");
    if (c.decode == nullptr) {
      EXPECT_EQ(r.body, "");
      // Without compression the header has to be absent altogether, not set to "identity".
      EXPECT_FALSE(r.HasHeader("content-encoding"));
    } else {
      EXPECT_EQ(r.Header("content-encoding"), c.encoding);
      // Comparing optionals keeps a failed decode, which holds no value, distinct from a stream
      // that decodes to an empty string.
      EXPECT_EQ(c.decode(r.body), std::optional<std::string>("")) << c.encoding;
    }
  }
}

// Collectors that each break one rule; the scrape fails as a whole with the
// exact message and sends nothing of the sound samples.
TEST(MetricsEndpoint, GatherErrorsAnswer500) {
  // Shared by the collectors below, which capture it by reference; it outlives the servers, as
  // each of those lives for one loop round.
  auto d = testing::PathDesc("m", "help");
  struct Case {
    std::function<void(SampleSink&)> collect;
    std::string error;
  } cases[] = {
      {[&](SampleSink& s) {
         s.Push(testing::Gauge(d, 1, {"/a"}));
         // The value is not part of a sample's identity: 1 and 2 under the same label still
         // collide, and the message shows the later one.
         s.Push(testing::Gauge(d, 2, {"/a"}));
       },
       "collected metric \"m\" { label:{name:\"path\" value:\"/a\"} gauge:{value:2}} was collected "
       "before with the same name and label values"},
      {[&](SampleSink& s) {
         s.Push(testing::Gauge(d, 1, {"/a"}));
         // The first sample fixes the help text for the name, so the second is at fault even
         // though its label is new.
         s.Push(testing::Gauge(testing::PathDesc("m", "other"), 1, {"/b"}));
       },
       "collected metric m label:{name:\"path\" value:\"/b\"} gauge:{value:1} has help \"other\" "
       "but should have \"help\""},
      {[&](SampleSink& s) {
         s.Push(
             std::make_unique<testing::RawSample>(NewDesc("m", "help", {"0bad"}), MetricRecord{}));
       },
       "\"0bad\" is not a valid label name for metric \"m\""},
      {[&](SampleSink& s) {
         s.Push(testing::Gauge(d, 1, {"/ok"}));
         // The byte 0xFF never occurs in valid UTF-8. The message shows it as an escape, and the
         // sound "/ok" pushed before it is not served either.
         s.Push(
             std::make_unique<testing::RawSample>(d, MetricRecord{{{"path", "/\xff"}}, 1, {}, {}}));
       },
       "collected metric \"m\" { label:{name:\"path\" value:\"/\\xff\"} gauge:{value:1}} has a "
       "label "
       "named \"path\" whose value is not utf8: \"/\\xff\""},
      {[&](SampleSink& s) {
         // The first round is accepted and the second repeats both paths, giving two errors listed
         // in the order "/a", "/b".
         for (int i = 0; i < 2; ++i) {
           s.Push(testing::Gauge(d, 1, {"/a"}));
           s.Push(testing::Gauge(d, 1, {"/b"}));
         }
       },
       "2 error(s) occurred:\n"
       "* collected metric \"m\" { label:{name:\"path\" value:\"/a\"} gauge:{value:1}} was "
       "collected before with the same name and label values\n"
       "* collected metric \"m\" { label:{name:\"path\" value:\"/b\"} gauge:{value:1}} was "
       "collected before with the same name and label values"},
  };
  for (const Case& c : cases) {
    testing::ServedRegistry server(c.collect);
    // Asks for gzip so that the checks below show the error answer staying uncompressed.
    HttpResponse r = Http(server.port(), "GET", "/metrics", {"Accept-Encoding: gzip"});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    EXPECT_FALSE(r.HasHeader("content-encoding"));
    // The handler adds the opening line, an empty line and the final line feed; the table holds
    // only the message between them.
    EXPECT_EQ(r.body, "An error has occurred while serving metrics:\n\n" + c.error + "\n");
  }
}

}  // namespace
}  // namespace spacetally::prom
