/*
 * Drives the metrics handler in memory: a request goes into the callable that HandlerFor returns,
 * and a recording writer keeps the header, status and pieces that come out. The tests compare
 * these with exact expected bytes, with the plain text after decompression, or with what the
 * protobuf library prints for the same families. Samples come from small function collectors
 * registered first, so each test chooses its own content and order of pushes. One test leaves the
 * handler out and compares two ways of gathering, passing both through the same encoding helper.
 */
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "decode.h"
#include "http/http.h"
#include "prom/expfmt.h"
#include "prom/registry.h"
#include "test_collectors.h"

namespace spacetally::prom {
namespace {

using testing::FuncCollector;
using testing::Gauge;
using testing::PathDesc;
using testing::RawSample;
namespace dto = io::prometheus::client;

// Records what the handler sends; optionally fails from the n-th write on,
// as a connection does once the scraper has gone.
class FakeWriter final : public http::ResponseWriter {
 public:
  // A negative fail_from means that no write fails; with n, the first n writes succeed and the
  // next ones fail.
  explicit FakeWriter(int fail_from = -1) : fail_from_(fail_from) {}
  http::Header& header() override { return header_; }
  // The first status wins, as on a real connection where the status line has already gone out. The
  // 200 that Write implies therefore cannot replace a 500 set before the error body.
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  // calls_ also counts failed attempts, while writes_ holds only the pieces that were accepted.
  // With fail_from 1, the first call is stored, the second returns the error, and a third would
  // show as calls_ == 3.
  Error Write(std::string_view data) override {
    ++calls_;
    if (fail_from_ >= 0 && calls_ > fail_from_) return Error("write: broken pipe");
    WriteHeader(200);
    writes_.emplace_back(data);
    return {};
  }
  std::string Body() const {
    std::string b;
    for (const auto& w : writes_) b += w;
    return b;
  }

  http::Header header_;
  int status_ = 0;
  int calls_ = 0;
  std::vector<std::string> writes_;

 private:
  int fail_from_;
};

http::Request Req(std::vector<std::pair<std::string, std::string>> headers) {
  http::Request r;
  r.method = "GET";
  r.target = r.path = "/metrics";
  for (auto& [k, v] : headers) r.header.Add(k, v);
  return r;
}

// Ends in the nine letters of "delimited"; tests cut off those nine and append "text" or
// "compact-text" to ask for the other protobuf forms, so the encoding parameter has to stay last.
const std::string kDelimited =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

// Two families of `n` samples each, registered in the wrong order.
std::unique_ptr<Registry> TwoFamilies(int n) {
  auto reg = NewRegistry();
  auto l2 = PathDesc("disk_usage_node_disk_usage_bytes", "Disk usage of the directory/file");
  auto l1 = PathDesc("disk_usage_node_disk_usage_level_1_bytes",
                     "Disk usage of the directory/file level 1");
  (void)reg->Register(std::make_shared<FuncCollector>([=](SampleSink& s) {
    // The level 1 samples go first although their name sorts second ("..._bytes" before
    // "..._level_1_bytes"), so correct output proves that families are sorted. The lambda copies n
    // and both descriptors because it runs after this function has returned.
    for (int i = 0; i < n; ++i) s.Push(Gauge(l1, 4096.0 * i, {"/d" + std::to_string(i)}));
    for (int i = 0; i < n; ++i) s.Push(Gauge(l2, 1048576, {"/d/" + std::to_string(i)}));
  }));
  return reg;
}

TEST(Handler, TextBody) {
  auto reg = TwoFamilies(2);
  FakeWriter w;
  HandlerFor(*reg, {})(w, Req({}));
  EXPECT_EQ(w.status_, 200);
  EXPECT_EQ(w.header_.Get("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_FALSE(w.header_.Has("Content-Encoding"));
  // Families come out sorted by name and samples by label. The value 1048576 is written with an
  // exponent, while 0 and 4096 stay plain.
  EXPECT_EQ(w.Body(),
            "# HELP disk_usage_node_disk_usage_bytes Disk usage of the directory/file\n"
            "# TYPE disk_usage_node_disk_usage_bytes gauge\n"
            "disk_usage_node_disk_usage_bytes{path=\"/d/0\"} 1.048576e+06\n"
            "disk_usage_node_disk_usage_bytes{path=\"/d/1\"} 1.048576e+06\n"
            "# HELP disk_usage_node_disk_usage_level_1_bytes Disk usage of the directory/file "
            "level 1\n"
            "# TYPE disk_usage_node_disk_usage_level_1_bytes gauge\n"
            "disk_usage_node_disk_usage_level_1_bytes{path=\"/d0\"} 0\n"
            "disk_usage_node_disk_usage_level_1_bytes{path=\"/d1\"} 4096\n");
}

// The body goes out in chunks as it is encoded (and compressed), never as
// one piece, and every encoding carries the same text.
TEST(Handler, StreamsInChunksThroughEachEncoding) {
  // 6000 sample lines of more than 50 bytes each give over 300000 bytes, many times the chunk
  // size, so a body sent in one piece cannot pass.
  auto reg = TwoFamilies(3000);
  HandlerOpts opts;
  opts.chunk_size = 4096;
  FakeWriter plain;
  HandlerFor(*reg, opts)(plain, Req({}));
  const std::string text = plain.Body();
  ASSERT_GT(text.size(), 100000u);
  // Bounds the average piece to under 8192 bytes, twice the chunk size.
  EXPECT_GT(plain.writes_.size(), text.size() / 8192);
  // The 200 bytes of slack let a piece run over the limit by a line, since each line here is
  // shorter than that. Compressed pieces below get no slack.
  for (const auto& piece : plain.writes_) EXPECT_LE(piece.size(), 4096u + 200);

  struct Case {
    const char* accept_encoding;
    const char* name;
    std::optional<std::string> (*decode)(const std::string&);
  } cases[] = {{"gzip", "gzip", testing::Gunzip}, {"zstd", "zstd", testing::Unzstd}};
  for (const Case& c : cases) {
    FakeWriter w;
    HandlerFor(*reg, opts)(w, Req({{"Accept-Encoding", c.accept_encoding}}));
    EXPECT_EQ(w.header_.Get("Content-Encoding"), c.name);
    EXPECT_GT(w.writes_.size(), 1u) << c.name;
    for (const auto& piece : w.writes_) EXPECT_LE(piece.size(), 4096u) << c.name;
    auto decoded = c.decode(w.Body());
    // Must stop the test on failure, because the next line dereferences the optional.
    ASSERT_TRUE(decoded.has_value()) << c.name;
    EXPECT_EQ(*decoded, text) << c.name;
  }
}

// Covers nine pairs of encoding and format. The first write succeeds and fixes the status at 200,
// the second fails, and the count must stay at 2: neither further chunks nor the end of a
// compressed stream may be attempted. The small chunk size makes even a compressed body need more
// than one write.
TEST(Handler, StopsAtTheFirstFailedWrite) {
  auto reg = TwoFamilies(3000);
  HandlerOpts opts;
  opts.chunk_size = 1024;
  for (const char* enc : {"identity", "gzip", "zstd"}) {
    for (const std::string& accept : {std::string("text/plain"), kDelimited,
                                      kDelimited.substr(0, kDelimited.size() - 9) + "text"}) {
      FakeWriter w(/*fail_from=*/1);
      HandlerFor(*reg, opts)(w, Req({{"Accept", accept}, {"Accept-Encoding", enc}}));
      EXPECT_EQ(w.calls_, 2) << enc << " " << accept;
      EXPECT_EQ(w.status_, 200);
    }
  }
}

TEST(Handler, ErrorsAnswer500WithEveryMessageAndNothingGathered) {
  auto d = PathDesc("m", "h");
  struct Case {
    int repeats;
    std::string body;
  } cases[] = {
      {1,
       "An error has occurred while serving metrics:\n\n"
       "collected metric \"m\" { label:{name:\"path\" value:\"/a\"} gauge:{value:1}} was collected "
       "before with the same name and label values\n"},
      {2,
       "An error has occurred while serving metrics:\n\n2 error(s) occurred:\n"
       "* collected metric \"m\" { label:{name:\"path\" value:\"/a\"} gauge:{value:1}} was "
       "collected before with the same name and label values\n"
       "* collected metric \"m\" { label:{name:\"path\" value:\"/a\"} gauge:{value:1}} was "
       "collected before with the same name and label values\n"},
  };
  for (const Case& c : cases) {
    auto reg = NewRegistry();
    (void)reg->Register(std::make_shared<FuncCollector>([&](SampleSink& s) {
      s.Push(Gauge(d, 7, {"/sound"}));
      // The first "/a" is accepted and each later one is an error, hence the extra push: repeats 1
      // gives two pushes and one message, repeats 2 gives three pushes and a counted list of two.
      // "/sound" is valid but must not appear in the body.
      for (int i = 0; i < c.repeats + 1; ++i) s.Push(Gauge(d, 1, {"/a"}));
    }));
    FakeWriter w;
    w.header_.Set("Content-Encoding", "gzip");  // as a middleware might have left it
    HandlerFor(*reg, {})(w, Req({{"Accept-Encoding", "gzip"}}));
    EXPECT_EQ(w.status_, 500);
    EXPECT_EQ(w.header_.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.header_.Get("X-Content-Type-Options"), "nosniff");
    // The error text goes out uncompressed although the request accepts gzip, so a leftover
    // encoding header would make the client try to decompress plain text.
    EXPECT_FALSE(w.header_.Has("Content-Encoding"));
    EXPECT_EQ(w.Body(), c.body);
  }
}

// The protocol-buffer text forms are built metric by metric; they must read
// exactly as the library prints the whole family, and parse back.
TEST(Handler, ProtoTextFormsMatchTheLibraryPrinter) {
  // The delimited answer serves as the source of truth: its parsed families are printed by the
  // library and compared byte for byte with the handler's own text forms.
  auto reg = TwoFamilies(3);
  FakeWriter delim;
  HandlerFor(*reg, {})(delim, Req({{"Accept", kDelimited}}));
  auto families = testing::ParseDelimited(delim.Body());
  ASSERT_TRUE(families.has_value());
  ASSERT_EQ(families->size(), 2u);

  for (bool compact : {false, true}) {
    std::string want;
    for (const dto::MetricFamily& f : *families) {
      google::protobuf::TextFormat::Printer p;
      // Keeps valid UTF-8 in strings readable instead of printing it as octal escapes.
      p.SetUseUtf8StringEscaping(true);
      p.SetSingleLineMode(compact);
      std::string s;
      p.PrintToString(f, &s);
      // The multi-line print already ends in a line feed, so this one leaves an empty line after
      // each family.
      want += s + "\n";
    }
    FakeWriter w;
    std::string accept =
        kDelimited.substr(0, kDelimited.size() - 9) + (compact ? "compact-text" : "text");
    HandlerFor(*reg, {})(w, Req({{"Accept", accept}}));
    EXPECT_EQ(w.Body(), want);
  }
}

TEST(Handler, DelimitedFamiliesDecode) {
  auto reg = TwoFamilies(2);
  FakeWriter w;
  HandlerFor(*reg, {})(w, Req({{"Accept", kDelimited}}));
  EXPECT_EQ(w.header_.Get("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; escaping=underscores");
  auto families = testing::ParseDelimited(w.Body());
  ASSERT_TRUE(families.has_value());
  ASSERT_EQ(families->size(), 2u);
  // Index 1 is the level 1 family, because families are sorted by name and not kept in push order.
  // Its second sample has i = 1, hence "/d1" and 4096.
  const dto::MetricFamily& f = (*families)[1];
  EXPECT_EQ(f.name(), "disk_usage_node_disk_usage_level_1_bytes");
  EXPECT_EQ(f.help(), "Disk usage of the directory/file level 1");
  EXPECT_EQ(f.type(), dto::GAUGE);
  ASSERT_EQ(f.metric_size(), 2);
  EXPECT_EQ(f.metric(1).label(0).name(), "path");
  EXPECT_EQ(f.metric(1).label(0).value(), "/d1");
  EXPECT_EQ(f.metric(1).gauge().value(), 4096);
  EXPECT_FALSE(f.metric(1).has_timestamp_ms());
}

// A sample served again from where it is kept, as a kept scan's answer is:
// it holds its record, and copying it fails, so a gather that copies shows.
class KeptOnly final : public Sample {
 public:
  explicit KeptOnly(std::shared_ptr<const Sample> kept) : kept_(std::move(kept)) {}
  const Desc& desc() const override { return kept_->desc(); }
  Error Write(MetricRecord*) const override { return Error("copied"); }
  // Hands out the kept sample's own pointer, which lets a test tell reading in place from copying
  // by comparing addresses.
  const MetricRecord* Record() const override { return kept_->Record(); }

 private:
  std::shared_ptr<const Sample> kept_;
};

// Forwards the families as they were passed: an rvalue may be consumed while encoding, whereas a
// const lvalue stays usable for the next format. An Error converts to true on failure, so
// EXPECT_FALSE means success. The body is read only after Close.
std::string Encoded(Format format, auto&& families) {
  FakeWriter w;
  auto body = NewBodyWriter(Encoding::kIdentity, w, 4096);
  EXPECT_FALSE(EncodeFamilies(format, std::forward<decltype(families)>(families), **body, 4096));
  EXPECT_FALSE((*body)->Close());
  return w.Body();
}

// The gather behind shared answers holds kept samples and reads their
// records where they lie (no copy of a large answer per scrape), and lets
// them go as they are encoded, leaving the kept ones whole; samples that
// hold no record, and every failed test, are as in the copying gather.
TEST(HeldGather, ReadsKeptRecordsInPlaceAndEncodesAsTheCopyingGather) {
  auto d = PathDesc("m", "help");
  std::vector<std::shared_ptr<const Sample>> kept;
  // Deliberately out of order: kept[1] is "/a" and kept[0] is "/b", which explains the crossed
  // indices in the address checks below.
  for (const char* p : {"/b", "/a", "/c"}) kept.push_back(Gauge(d, 4096, {p}));
  auto reg = NewRegistry();
  ASSERT_FALSE(reg->Register(std::make_shared<FuncCollector>([&](SampleSink& s) {
    for (const auto& k : kept) s.Push(std::make_unique<KeptOnly>(k));
    s.Push(std::make_unique<RawSample>(d, MetricRecord{{{"path", "/0"}}, 2, {}, {}}));
    s.Push(std::make_unique<KeptOnly>(kept[0]));                            // repeated
    s.Push(std::make_unique<RawSample>(d, MetricRecord{}, Error("boom")));  // fails
    s.Push(std::make_unique<RawSample>(PathDesc("m", "other"), MetricRecord{}));
    s.Push(Gauge(PathDesc("l", "level"), 1, {"/z"}));
  })));
  HeldGatherResult held = reg->GatherHeld();
  ASSERT_EQ(held.families.size(), 2u);
  const HeldFamily& m = held.families[1];
  // Seven samples are pushed for "m" and three fail: the repeated "/b", the failing write and the
  // differing help. The rest sort as "/0", "/a", "/b", "/c"; the first comes from a RawSample and
  // so has no kept address to compare.
  ASSERT_EQ(m.metrics.size(), 4u);
  EXPECT_EQ(m.metrics[1].record, kept[1]->Record()) << "/a read in place";
  EXPECT_EQ(m.metrics[2].record, kept[0]->Record()) << "/b read in place";
  EXPECT_EQ(m.metrics[3].record, kept[2]->Record()) << "/c read in place";

  // The copying gather sees the same samples through their Write.
  auto copied_reg = NewRegistry();
  ASSERT_FALSE(copied_reg->Register(std::make_shared<FuncCollector>([&](SampleSink& s) {
    // Builds fresh gauges with the same labels and value, since KeptOnly refuses Write and would
    // turn each sample into an error here.
    for (const auto& k : kept) s.Push(Gauge(d, 4096, {k->Record()->labels[0].value}));
    s.Push(std::make_unique<RawSample>(d, MetricRecord{{{"path", "/0"}}, 2, {}, {}}));
    s.Push(Gauge(d, 4096, {"/b"}));
    s.Push(std::make_unique<RawSample>(d, MetricRecord{}, Error("boom")));
    s.Push(std::make_unique<RawSample>(PathDesc("m", "other"), MetricRecord{}));
    s.Push(Gauge(PathDesc("l", "level"), 1, {"/z"}));
  })));
  const GatherResult copied = copied_reg->Gather();
  EXPECT_EQ(JoinErrors(held.errors), JoinErrors(copied.errors));
  EXPECT_EQ(held.errors.size(), 3u) << JoinErrors(held.errors);

  for (Format format :
       {Format::kText, Format::kProtoDelimited, Format::kProtoText, Format::kProtoCompactText}) {
    // Gathers anew for each format because encoding consumes the held families; the copied result
    // is const and serves all four rounds. Repeating also shows that the kept samples survive
    // earlier encodings.
    HeldGatherResult again = reg->GatherHeld();
    const std::string want = Encoded(format, copied.families);
    EXPECT_EQ(Encoded(format, std::move(again.families)), want) << static_cast<int>(format);
  }
  for (const auto& k : kept) EXPECT_EQ(k->Record()->labels.size(), 1u) << "kept whole";
}

TEST(Handler, EmptyGatherGivesEmptyOrEmptyCompressedBody) {
  auto reg = NewRegistry();
  (void)reg->Register(std::make_shared<FuncCollector>([](SampleSink&) {}));
  struct Case {
    const char* enc;
    std::optional<std::string> (*decode)(const std::string&);
  } cases[] = {{"identity", nullptr}, {"gzip", testing::Gunzip}, {"zstd", testing::Unzstd}};
  for (const Case& c : cases) {
    FakeWriter w;
    HandlerFor(*reg, {})(w, Req({{"Accept-Encoding", c.enc}}));
    // status_ starts at 0, so 200 shows that the handler answers even when there is no sample to
    // send.
    EXPECT_EQ(w.status_, 200) << c.enc;
    EXPECT_TRUE(w.header_.Has("Content-Type"));
    if (c.decode == nullptr) {
      EXPECT_EQ(w.Body(), "");
    } else {
      // A gzip or zstd stream of nothing still has its framing, so the compressed body is not
      // empty but decodes to an empty string.
      ASSERT_FALSE(w.Body().empty()) << c.enc;
      EXPECT_EQ(c.decode(w.Body()), std::optional<std::string>("")) << c.enc;
    }
  }
}

}  // namespace
}  // namespace spacetally::prom
