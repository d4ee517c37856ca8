#include <optional>
#include <string>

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

}  // namespace

http::Handler HandlerFor(Registry& registry, HandlerOpts opts) {
  return [&registry, opts](http::ResponseWriter& w, const http::Request& r) {
    ScrapeContext scrape(ScrapeDeadline(r.header, ScrapeContext::Clock::now()));
    ServeGather(registry, opts, scrape, w, r);
  };
}

void ServeGather(Registry& registry, const HandlerOpts& opts, ScrapeContext& scrape,
                 http::ResponseWriter& w, const http::Request& r) {
  GatherResult gathered = registry.Gather(&scrape);
  if (std::optional<std::string> reason = scrape.Unavailable()) {
    w.header().Del("Content-Encoding");
    http::ReplyError(w, *reason, 503);
    return;
  }
  if (!gathered.errors.empty()) {
    w.header().Del("Content-Encoding");
    http::ReplyError(
        w, "An error has occurred while serving metrics:\n\n" + JoinErrors(gathered.errors), 500);
    return;
  }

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
  if (EncodeFamilies(format.format, gathered.families, **body, opts.chunk_size)) return;
  (void)(*body)->Close();
}

}  // namespace spacetally::prom
