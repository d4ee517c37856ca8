#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "prom/expfmt.h"
#include "prom/registry.h"

namespace spacetally::prom {
namespace {

// Every line of a list-valued header joined as one list; a client may send
// the field on several lines.
std::string JoinedHeader(const http::Header& h, std::string_view name) {
  std::string out;
  for (const std::string& v : h.Values(name)) {
    if (!out.empty()) out += ',';
    out += v;
  }
  return out;
}

constexpr size_t kLargeBody = size_t{1} << 20;

// Takes down what an encoder writes, write by write, as one shared body.
// The encoder lets go of the records behind it as it goes: every few MiB
// of body, `freed` hands what they took back to the system, so that a large
// answer and its records are not both resident at the end.
class BodyRecorder final : public http::ResponseWriter {
 public:
  BodyRecorder(http::ResponseWriter::SharedBody& body, const std::function<void()>& freed)
      : body_(body), freed_(freed) {}
  http::Header& header() override { return header_; }
  void WriteHeader(int) override {}
  Error Write(std::string_view data) override {
    if (data.empty()) return {};
    if (!body_.Append(data)) return Error::FromErrno(ENOMEM, "cannot map memory for the answer");
    if (freed_ && body_.bytes().size() >= next_release_) {
      next_release_ = body_.bytes().size() + kReleaseEvery;
      freed_();
    }
    return {};
  }

 private:
  static constexpr size_t kReleaseEvery = 4 * kLargeBody;
  http::ResponseWriter::SharedBody& body_;
  const std::function<void()>& freed_;
  size_t next_release_ = kReleaseEvery;
  http::Header header_;
};

}  // namespace

http::Handler HandlerFor(Registry& registry, HandlerOpts opts) {
  return [&registry, opts](http::ResponseWriter& w, const http::Request& r) {
    ScrapeContext scrape(ScrapeDeadline(r.header, ScrapeContext::Clock::now()));
    ServeGather(registry, opts, scrape, w, r);
  };
}

namespace {

// The families of a gather, or the error reply in their place.
template <class Gathered>
std::optional<decltype(Gathered::families)> FamiliesOrReply(Gathered&& gathered,
                                                            ScrapeContext& scrape,
                                                            http::ResponseWriter& w) {
  if (std::optional<std::string> reason = scrape.Unavailable()) {
    w.header().Del("Content-Encoding");
    http::ReplyError(w, *reason, 503);
    return std::nullopt;
  }
  if (!gathered.errors.empty()) {
    w.header().Del("Content-Encoding");
    http::ReplyError(
        w, "An error has occurred while serving metrics:\n\n" + JoinErrors(gathered.errors), 500);
    return std::nullopt;
  }
  return std::move(gathered.families);
}

}  // namespace

std::optional<std::vector<MetricFamily>> GatherOrReply(Registry& registry, ScrapeContext& scrape,
                                                       http::ResponseWriter& w) {
  return FamiliesOrReply(registry.Gather(&scrape), scrape, w);
}

void ServeGather(Registry& registry, const HandlerOpts& opts, ScrapeContext& scrape,
                 http::ResponseWriter& w, const http::Request& r) {
  std::optional<std::vector<MetricFamily>> families = GatherOrReply(registry, scrape, w);
  if (!families) return;

  NegotiatedFormat format = NegotiateFormat(JoinedHeader(r.header, "Accept"));
  Encoding encoding = NegotiateEncoding(JoinedHeader(r.header, "Accept-Encoding"));
  auto body = NewBodyWriter(encoding, w, opts.chunk_size);
  if (!body.ok()) {
    // A compressor that cannot start: the body goes out uncompressed.
    encoding = Encoding::kIdentity;
    body = NewBodyWriter(encoding, w, opts.chunk_size);
  }
  w.header().Set("Content-Type", format.content_type);
  if (encoding != Encoding::kIdentity) {
    w.header().Set("Content-Encoding", EncodingName(encoding));
  }
  w.WriteHeader(200);
  // A failed write (the scraper went away) ends the response; the status
  // has been sent, so there is nobody left to tell.
  if (EncodeFamilies(format.format, *families, **body, opts.chunk_size)) return;
  (void)(*body)->Close();
}

SharedAnswers::SharedAnswers(std::function<void()> on_large_freed)
    : on_large_freed_(std::move(on_large_freed)) {}

void SharedAnswers::Serve(Registry& registry, const HandlerOpts& opts, ScrapeContext& scrape,
                          http::ResponseWriter& w, const http::Request& r) {
  const NegotiatedFormat format = NegotiateFormat(JoinedHeader(r.header, "Accept"));
  const Encoding encoding = NegotiateEncoding(JoinedHeader(r.header, "Accept-Encoding"));
  const std::shared_ptr<const void> answer = scrape.SharedAnswer();
  std::shared_ptr<const Body> body;
  if (answer != nullptr) body = Find(answer, format.content_type, encoding);
  if (body == nullptr) {
    // Built here: the scrapes waiting for it are told however this ends.
    struct Building {
      SharedAnswers& self;
      const std::shared_ptr<const void>& answer;
      const std::string& content_type;
      Encoding encoding;
      std::shared_ptr<const Body> body;
      ~Building() {
        if (answer != nullptr) self.Built(answer, content_type, encoding, body);
      }
    } building{*this, answer, format.content_type, encoding, nullptr};
    // A shared answer's samples are kept to be served again: its gather
    // reads them where they lie instead of copying them, so the body being
    // built is the only new copy of the answer. A scrape's own samples are
    // fresh and taken over as they come.
    std::optional<std::shared_ptr<const Body>> built =
        answer != nullptr ? EncodeOrReply(registry.GatherHeld(&scrape), scrape, w, format.format,
                                          encoding, opts.chunk_size)
                          : EncodeOrReply(registry.Gather(&scrape), scrape, w, format.format,
                                          encoding, opts.chunk_size);
    if (!built) return;
    body = std::move(*built);
    if (body == nullptr) {
      http::ReplyError(
          w, "An error has occurred while serving metrics:\n\ncannot map memory for the answer",
          500);
      return;
    }
    building.body = body;
  }
  w.header().Set("Content-Type", format.content_type);
  if (body->encoding != Encoding::kIdentity) {
    w.header().Set("Content-Encoding", EncodingName(body->encoding));
  }
  w.WriteHeader(200);
  // A failed write (the scraper went away) ends the response; the status
  // has been sent, so there is nobody left to tell.
  (void)w.WriteShared(body);
}

std::shared_ptr<const SharedAnswers::Body> SharedAnswers::Find(
    const std::shared_ptr<const void>& answer, const std::string& content_type, Encoding encoding) {
  MutexLock lock(mu_);
  for (;;) {
    // Bodies no reader holds any more, and answers gone, are forgotten.
    std::erase_if(entries_, [](const Entry& e) {
      return !e.building && (e.body.expired() || e.answer.expired());
    });
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.answer_address == answer.get() && !e.answer.expired() &&
             e.content_type == content_type && e.encoding == encoding;
    });
    if (it == entries_.end()) {
      entries_.push_back(Entry{answer, answer.get(), content_type, encoding, {}, true});
      return nullptr;
    }
    if (!it->building) {
      if (std::shared_ptr<const Body> body = it->body.lock()) return body;
      it->building = true;
      return nullptr;
    }
    built_.wait(lock);
  }
}

void SharedAnswers::Built(const std::shared_ptr<const void>& answer,
                          const std::string& content_type, Encoding encoding,
                          const std::shared_ptr<const Body>& body) {
  {
    MutexLock lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.answer_address == answer.get() && e.building && e.content_type == content_type &&
             e.encoding == encoding;
    });
    if (it != entries_.end()) {
      if (body != nullptr) {
        it->body = body;
        it->building = false;
      } else {
        // Not answerable as shared (refused, say): each waiting scrape
        // gathers for itself.
        entries_.erase(it);
      }
    }
  }
  built_.notify_all();
}

template <class Gathered>
std::optional<std::shared_ptr<const SharedAnswers::Body>> SharedAnswers::EncodeOrReply(
    Gathered&& gathered, ScrapeContext& scrape, http::ResponseWriter& w, Format format,
    Encoding encoding, size_t chunk_size) const {
  auto families = FamiliesOrReply(std::forward<Gathered>(gathered), scrape, w);
  if (!families) return std::nullopt;
  // The families are gone before the body is sent.
  return Encode(format, encoding, std::move(*families), chunk_size);
}

template <class Family>
std::shared_ptr<const SharedAnswers::Body> SharedAnswers::Encode(Format format, Encoding encoding,
                                                                 std::vector<Family>&& families,
                                                                 size_t chunk_size) const {
  auto built = std::make_unique<Body>();
  BodyRecorder recorder(*built, on_large_freed_);
  auto writer = NewBodyWriter(encoding, recorder, chunk_size);
  if (!writer.ok()) {
    // A compressor that cannot start: the body goes out uncompressed.
    encoding = Encoding::kIdentity;
    writer = NewBodyWriter(encoding, recorder, chunk_size);
  }
  built->encoding = encoding;
  Error err = EncodeFamilies(format, std::move(families), **writer, chunk_size);
  if (!err) err = (*writer)->Close();
  // Only the recorder fails a write: out of memory.
  if (err) return nullptr;
  const size_t size = built->bytes().size();
  if (size < kLargeBody || !on_large_freed_) return std::shared_ptr<const Body>(std::move(built));
  return std::shared_ptr<const Body>(built.release(), [freed = on_large_freed_](const Body* b) {
    delete b;
    freed();
  });
}

}  // namespace spacetally::prom
