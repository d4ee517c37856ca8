/*
 * Writes metric families as a response body in the Prometheus text format or one of three
 * protocol-buffer forms, and picks format and compression from the Accept and Accept-Encoding
 * headers. An encoder appends whole records to a Chunker's buffer, which passes full chunks to a
 * BodyWriter, which compresses them or not and writes to the ResponseWriter. The caller must close
 * the BodyWriter after EncodeFamilies, since a compressor holds back its tail until then. The
 * first error stops the encoding, and the body writer returns it from then on.
 */
#include "prom/expfmt.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "prom/metrics.pb.h"
#include "prom/text.h"

namespace spacetally::prom {
namespace {

namespace dto = io::prometheus::client;

constexpr std::string_view kTextType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kProtoType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";

// Splits at `sep` outside double-quoted strings, so a quoted parameter value
// may hold "," or ";".
std::vector<std::string_view> SplitOutsideQuotes(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Inside quotes a backslash takes the next character with it, so an escaped quote does not end
    // the string.
    if (quoted && s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last part is pushed even when empty, so the result holds at least one part and callers may
  // read the first without a check.
  parts.push_back(s.substr(start));
  return parts;
}

std::string Unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// The weight of an Accept or Accept-Encoding entry in thousandths, read by
// HTTP's grammar: qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ).
// Anything else (2, 1.5, abc, .5, 0.0001, 1e-1, a quoted value) is nullopt,
// and the caller ignores the whole entry as malformed, in both headers alike.
// Clamping instead would invent a preference the client never stated: a
// client that sent gzip;q=1.5 has a bug, and ignoring its broken entry is
// what robust servers do; an entry without usable weight then falls back to
// what the rest of the header, or its absence, asks for.
std::optional<int> ParseQ(std::string_view v) {
  v = Trim(v);
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  const bool one = v[0] == '1';
  int q = one ? 1000 : 0;
  if (v.size() == 1) return q;
  // Five characters are a digit, the point and three decimals; 0.1234 has six and is refused. A
  // point with nothing after it, as in "0.", passes and adds nothing.
  if (v[1] != '.' || v.size() > 5) return std::nullopt;
  int scale = 100;
  for (char c : v.substr(2)) {
    if (!IsDigit(c) || (one && c != '0')) return std::nullopt;
    q += (c - '0') * scale;
    scale /= 10;
  }
  return q;
}

struct AcceptEntry {
  std::string type;
  std::string subtype;
  std::vector<std::pair<std::string, std::string>> params;  // names lower-cased
  // The weight in thousandths.
  int q = 1000;

  // Gives the first parameter of that name, which must be in lower case. A missing one and an
  // empty one both give an empty view; the view points into this entry.
  std::string_view Param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return v;
    }
    return {};
  }
};

std::vector<AcceptEntry> ParseAccept(std::string_view header) {
  std::vector<AcceptEntry> entries;
  for (std::string_view part : SplitOutsideQuotes(header, ',')) {
    std::vector<std::string_view> fields = SplitOutsideQuotes(part, ';');
    std::string range = AsciiLower(Trim(fields[0]));
    if (range == "*") range = "*/*";
    const size_t slash = range.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == range.size()) continue;
    AcceptEntry e;
    e.type = range.substr(0, slash);
    e.subtype = range.substr(slash + 1);
    bool usable = true;
    for (size_t i = 1; i < fields.size(); ++i) {
      std::string_view f = fields[i];
      const size_t eq = f.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key = AsciiLower(Trim(f.substr(0, eq)));
      if (key == "q") {
        std::optional<int> q = ParseQ(f.substr(eq + 1));
        // One malformed weight spoils the entry for good: a later valid q does not set usable
        // back.
        if (!q) usable = false;
        e.q = q.value_or(0);
      } else {
        e.params.emplace_back(std::move(key), Unquote(Trim(f.substr(eq + 1))));
      }
    }
    // q=0 means "not acceptable" (HTTP's meaning), so such an entry is passed
    // over rather than ranked last.
    if (usable && e.q > 0) entries.push_back(std::move(e));
  }
  // A stable sort keeps header order among equal weights, so the client's first choice wins a tie:
  // "a/a;q=0.5, b/b, c/c" becomes b/b, c/c, a/a.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const AcceptEntry& a, const AcceptEntry& b) { return a.q > b.q; });
  return entries;
}

// Writes straight through: the encoders already hand over whole chunks.
class IdentityWriter final : public BodyWriter {
 public:
  explicit IdentityWriter(http::ResponseWriter& w) : w_(w) {}
  Error Write(std::string_view data) override {
    if (err_ || data.empty()) return err_;
    err_ = w_.Write(data);
    return err_;
  }
  Error Close() override { return err_; }

 private:
  http::ResponseWriter& w_;
  Error err_;
};

// gzip (zlib's deflate in its gzip wrapper) at the default level.
class GzipWriter final : public BodyWriter {
 public:
  GzipWriter(http::ResponseWriter& w, size_t chunk) : w_(w), out_(chunk, '\0') {}
  ~GzipWriter() override {
    if (initialised_) deflateEnd(&zs_);
  }
  Error Init() {
    // windowBits 15 + 16 selects the gzip header and trailer.
    if (deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      return Error("gzip: cannot initialise the compressor");
    }
    initialised_ = true;
    return {};
  }
  // Without a flush zlib may keep the input to itself, so a Write can succeed with nothing sent
  // yet; Close brings out the rest.
  Error Write(std::string_view data) override { return Run(data, Z_NO_FLUSH); }
  Error Close() override {
    if (closed_ || err_) return err_;
    closed_ = true;
    return Run({}, Z_FINISH);
  }

 private:
  Error Run(std::string_view data, int flush) {
    if (err_) return err_;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
      zs_.avail_out = static_cast<uInt>(out_.size());
      int rc = deflate(&zs_, flush);
      // Z_BUF_ERROR does not end the run: it says that no progress was possible, as with empty
      // input, and the test at the end of the loop then decides.
      if (rc == Z_STREAM_ERROR) return err_ = Error("gzip: compressor failed");
      size_t produced = out_.size() - zs_.avail_out;
      if (produced > 0) {
        if ((err_ = w_.Write(std::string_view(out_.data(), produced)))) return err_;
      }
      // To finish, the loop runs until zlib has written the trailer. Otherwise the input must be
      // used up and room left in the buffer, since a full buffer may hide more output: 3000 bytes
      // through a buffer of 1024 leave as 1024, 1024 and 952.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) {
        return {};
      }
    }
  }

  http::ResponseWriter& w_;
  std::string out_;
  z_stream zs_{};
  bool initialised_ = false;
  bool closed_ = false;
  Error err_;
};

// Zstandard at level 1, the fastest regular level.
class ZstdWriter final : public BodyWriter {
 public:
  ZstdWriter(http::ResponseWriter& w, size_t chunk) : w_(w), out_(chunk, '\0') {}
  // ZSTD_freeCCtx accepts null, so a writer whose Init failed or never ran needs no flag.
  ~ZstdWriter() override { ZSTD_freeCCtx(ctx_); }
  Error Init() {
    ctx_ = ZSTD_createCCtx();
    if (ctx_ == nullptr || ZSTD_isError(ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, 1))) {
      return Error("zstd: cannot initialise the compressor");
    }
    return {};
  }
  Error Write(std::string_view data) override { return Run(data, ZSTD_e_continue); }
  Error Close() override {
    if (closed_ || err_) return err_;
    closed_ = true;
    return Run({}, ZSTD_e_end);
  }

 private:
  Error Run(std::string_view data, ZSTD_EndDirective mode) {
    if (err_) return err_;
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    for (;;) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      size_t remaining = ZSTD_compressStream2(ctx_, &out, &in, mode);
      if (ZSTD_isError(remaining)) {
        return err_ = Error(std::string("zstd: ") + ZSTD_getErrorName(remaining));
      }
      if (out.pos > 0) {
        if ((err_ = w_.Write(std::string_view(out_.data(), out.pos)))) return err_;
      }
      // At the end, remaining is what is still to be flushed, and 0 means the frame is complete.
      // While continuing it is a mere hint, so the input position decides.
      if (mode == ZSTD_e_end ? remaining == 0 : in.pos == in.size) return {};
    }
  }

  http::ResponseWriter& w_;
  std::string out_;
  ZSTD_CCtx* ctx_ = nullptr;
  bool closed_ = false;
  Error err_;
};

// Collects encoded bytes and hands them on once a chunk is full.
class Chunker final {
 public:
  // chunk is a threshold, not a ceiling: records are appended whole, so with a chunk of 1024 a
  // buffer of 1000 bytes that gains 300 is handed on at 1300. The extra 4096 bytes spare
  // overshoots up to that size a reallocation.
  Chunker(BodyWriter& out, size_t chunk) : out_(out), chunk_(chunk) { buf_.reserve(chunk + 4096); }
  std::string& buf() { return buf_; }
  Error MaybeFlush() { return buf_.size() >= chunk_ ? Flush() : Error(); }
  Error Flush() {
    Error err = out_.Write(buf_);
    buf_.clear();
    return err;
  }

 private:
  BodyWriter& out_;
  size_t chunk_;
  std::string buf_;
};

template <class Family>
dto::MetricFamily FamilyHeader(const Family& f) {
  dto::MetricFamily m;
  m.set_name(f.name);
  m.set_help(f.help);
  // The plain cast relies on ValueType and the protocol's MetricType giving the same number to the
  // same type.
  m.set_type(static_cast<dto::MetricType>(f.type));
  return m;
}

void FillMetric(const MetricRecord& r, dto::Metric* m) {
  // The encoders reuse one message for the whole family; without this the labels of earlier
  // records would pile up.
  m->Clear();
  for (const LabelPair& l : r.labels) {
    dto::LabelPair* p = m->add_label();
    p->set_name(l.name);
    p->set_value(l.value);
  }
  if (r.gauge) m->mutable_gauge()->set_value(*r.gauge);
  if (r.counter) m->mutable_counter()->set_value(*r.counter);
  if (r.untyped) m->mutable_untyped()->set_value(*r.untyped);
}

void AppendVarint(std::string& out, uint64_t v) {
  // Seven bits go into a byte, so 64 bits need at most ten; 300 becomes the two bytes AC 02.
  uint8_t buf[10];
  uint8_t* end = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(v, buf);
  out.append(reinterpret_cast<char*>(buf), end - buf);
}

// What an encoder does with a record once it is encoded: nothing, or (for
// families handed over whole) let go of its labels or of the sample holding
// it, so that a large answer and its encoding are never both whole in memory.
void Encoded(const MetricRecord&) {}
void Encoded(MetricRecord& r) { std::vector<LabelPair>().swap(r.labels); }
void Encoded(HeldRecord& r) {
  // The record lives in the sample, so the pointer goes first and is not left dangling.
  r.record = nullptr;
  r.sample.reset();
}

// A family as one length-delimited MetricFamily message, written one metric
// at a time: a first pass adds up the length the prefix needs, the second
// writes, so no family is ever held as one message.
template <class Family>
Error EncodeDelimited(Family& f, Chunker& c) {
  constexpr uint8_t kMetricTag = (4 << 3) | 2;  // field 4, length-delimited
  dto::MetricFamily header = FamilyHeader(f);
  dto::Metric m;
  uint64_t total = header.ByteSizeLong();
  for (const auto& r : f.metrics) {
    FillMetric(RecordOf(r), &m);
    const size_t size = m.ByteSizeLong();
    // One byte for the tag, then the length and the message: a metric of 200 bytes adds 1 + 2 +
    // 200.
    total += 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size;
  }
  std::string& buf = c.buf();
  // The prefix goes out before the metrics are written, so total has to match them to the byte, or
  // a reader would take the next family from the wrong place. Both passes therefore fill the
  // message the same way, and records are released in the second alone.
  AppendVarint(buf, total);
  header.AppendToString(&buf);
  for (auto& r : f.metrics) {
    FillMetric(RecordOf(r), &m);
    const size_t size = m.ByteSizeLong();
    buf += static_cast<char>(kMetricTag);
    AppendVarint(buf, size);
    const size_t at = buf.size();
    buf.resize(at + size);
    // Uses the sizes cached by ByteSizeLong above; that call must stay between FillMetric and this
    // one.
    m.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(buf.data() + at));
    Encoded(r);
    if (Error err = c.MaybeFlush()) return err;
  }
  return {};
}

// A family in the protocol-buffer text format, laid out as the library
// prints a whole MetricFamily but built metric by metric.
template <class Family>
Error EncodeProtoText(Family& f, Chunker& c, bool compact) {
  google::protobuf::TextFormat::Printer printer;
  google::protobuf::TextFormat::Printer nested;
  for (auto* p : {&printer, &nested}) {
    p->SetUseUtf8StringEscaping(true);
    p->SetSingleLineMode(compact);
  }
  nested.SetInitialIndentLevel(1);
  std::string text;
  printer.PrintToString(FamilyHeader(f), &text);
  c.buf() += text;
  dto::Metric m;
  for (auto& r : f.metrics) {
    FillMetric(RecordOf(r), &m);
    (compact ? printer : nested).PrintToString(m, &text);
    std::string& buf = c.buf();
    buf += compact ? "metric { " : "metric {\n";
    buf += text;
    buf += compact ? "} " : "}\n";
    Encoded(r);
    if (Error err = c.MaybeFlush()) return err;
  }
  // Ends the line in compact form, and leaves an empty line between families otherwise.
  c.buf() += '\n';
  return {};
}

}  // namespace

NegotiatedFormat NegotiateFormat(std::string_view accept) {
  std::string escaping = "underscores";
  NegotiatedFormat result;
  for (const AcceptEntry& e : ParseAccept(accept)) {
    std::string_view scheme = e.Param("escaping");
    // Read before the format is checked, so an entry passed over can still set the escaping; among
    // those seen before the loop stops, the last one naming a known scheme wins.
    if (scheme == "allow-utf-8" || scheme == "underscores" || scheme == "dots" ||
        scheme == "values") {
      escaping = scheme;
    }
    if (e.type == "application" && e.subtype == "vnd.google.protobuf" &&
        e.Param("proto") == "io.prometheus.client.MetricFamily") {
      std::string_view enc = e.Param("encoding");
      if (enc == "delimited") {
        result.format = Format::kProtoDelimited;
      } else if (enc == "text") {
        result.format = Format::kProtoText;
      } else if (enc == "compact-text") {
        result.format = Format::kProtoCompactText;
      } else {
        continue;
      }
      result.content_type = std::string(kProtoType) + std::string(enc);
      break;
    }
    std::string_view version = e.Param("version");
    if (e.type == "text" && e.subtype == "plain" && (version == "0.0.4" || version.empty())) {
      // Plain text wins over whatever follows; content_type stays empty and is filled in after the
      // loop.
      break;
    }
  }
  if (result.content_type.empty()) result.content_type = kTextType;
  result.content_type += "; escaping=" + escaping;
  return result;
}

Encoding NegotiateEncoding(std::string_view accept_encoding) {
  struct Spec {
    std::string_view value;
    int q;  // thousandths
  };
  std::vector<Spec> specs;
  for (std::string_view part : SplitOutsideQuotes(accept_encoding, ',')) {
    std::vector<std::string_view> fields = SplitOutsideQuotes(part, ';');
    Spec s{Trim(fields[0]), 1000};
    if (s.value.empty()) continue;
    bool usable = true;
    for (size_t i = 1; i < fields.size(); ++i) {
      std::string_view f = fields[i];
      const size_t eq = f.find('=');
      if (eq == std::string_view::npos || AsciiLower(Trim(f.substr(0, eq))) != "q") continue;
      std::optional<int> q = ParseQ(f.substr(eq + 1));
      if (!q) usable = false;
      s.q = q.value_or(0);
    }
    // Unlike in ParseAccept, an entry with q=0 is kept, and the check at the end deals with it.
    if (usable) specs.push_back(s);
  }
  constexpr std::pair<std::string_view, Encoding> kOffers[] = {
      {"identity", Encoding::kIdentity}, {"gzip", Encoding::kGzip}, {"zstd", Encoding::kZstd}};
  Encoding best = Encoding::kIdentity;
  int best_q = -1;
  for (const auto& [name, enc] : kOffers) {
    for (const Spec& s : specs) {
      // The comparison is strict, so offers listed earlier win ties: "gzip, zstd" gives gzip,
      // "gzip;q=0.5, zstd" gives zstd, and "*" alone gives identity.
      if (s.q > best_q && (s.value == "*" || s.value == name)) {
        best_q = s.q;
        best = enc;
      }
    }
  }
  // A best weight of 0 means that the matches were all refusals: "gzip;q=0" alone would otherwise
  // pick gzip. With no match best is still identity.
  return best_q == 0 ? Encoding::kIdentity : best;
}

std::string_view EncodingName(Encoding e) {
  switch (e) {
    case Encoding::kGzip:
      return "gzip";
    case Encoding::kZstd:
      return "zstd";
    case Encoding::kIdentity:
      break;
  }
  return "";
}

// The writer keeps a reference to w, which must outlive it. A compressor that cannot start gives
// an error instead of a writer.
Result<std::unique_ptr<BodyWriter>> NewBodyWriter(Encoding encoding, http::ResponseWriter& w,
                                                  size_t chunk_size) {
  // The compressors use this as the size of their output buffer, which must not be empty or they
  // could make no progress.
  chunk_size = std::max<size_t>(chunk_size, 1024);
  switch (encoding) {
    case Encoding::kGzip: {
      auto g = std::make_unique<GzipWriter>(w, chunk_size);
      if (Error err = g->Init()) return err;
      return std::unique_ptr<BodyWriter>(std::move(g));
    }
    case Encoding::kZstd: {
      auto z = std::make_unique<ZstdWriter>(w, chunk_size);
      if (Error err = z->Init()) return err;
      return std::unique_ptr<BodyWriter>(std::move(z));
    }
    case Encoding::kIdentity:
      break;
  }
  return std::unique_ptr<BodyWriter>(std::make_unique<IdentityWriter>(w));
}

namespace {

// Families may be const or not, and that picks the overload of Encoded: const records are left
// alone, others are released once encoded.
template <class Families>
Error EncodeAll(Format format, Families& families, BodyWriter& out, size_t chunk_size) {
  Chunker c(out, std::max<size_t>(chunk_size, 1024));
  for (auto& f : families) {
    Error err;
    switch (format) {
      case Format::kText:
        AppendTextHeader(c.buf(), f.name, f.help, f.type);
        for (auto& r : f.metrics) {
          AppendTextSample(c.buf(), f.name, RecordOf(r));
          Encoded(r);
          if ((err = c.MaybeFlush())) break;
        }
        break;
      case Format::kProtoDelimited:
        err = EncodeDelimited(f, c);
        break;
      case Format::kProtoText:
        err = EncodeProtoText(f, c, false);
        break;
      case Format::kProtoCompactText:
        err = EncodeProtoText(f, c, true);
        break;
    }
    if (err) return err;
  }
  // Without families nothing is written. What is left is flushed to out, but out is not closed
  // here.
  if (c.buf().empty()) return {};
  return c.Flush();
}

}  // namespace

Error EncodeFamilies(Format format, const std::vector<MetricFamily>& families, BodyWriter& out,
                     size_t chunk_size) {
  return EncodeAll(format, families, out, chunk_size);
}

Error EncodeFamilies(Format format, std::vector<MetricFamily>&& families, BodyWriter& out,
                     size_t chunk_size) {
  // A named rvalue reference is an lvalue, and not const, so this call releases labels as it goes.
  Error err = EncodeAll(format, families, out, chunk_size);
  families.clear();
  return err;
}

Error EncodeFamilies(Format format, std::vector<HeldFamily>&& families, BodyWriter& out,
                     size_t chunk_size) {
  // Here a record lets go of the sample behind it, not just of its labels.
  Error err = EncodeAll(format, families, out, chunk_size);
  families.clear();
  return err;
}

}  // namespace spacetally::prom
