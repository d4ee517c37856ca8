#include "http/head_scanner.h"

#include <boost/url/parse.hpp>
#include <string>

namespace spacetally::http {
namespace {

// "host:port", the target form that only CONNECT may use.
bool IsAuthorityForm(std::string_view target) {
  auto a = boost::urls::parse_authority(target);
  return a && a->has_port() && !a->has_userinfo() && !a->port().empty();
}

// A Host value names one host, with an optional port, or is empty (RFC 9112
// section 3.2). A comma is what two Host fields folded into one look like
// ("a, b"), and no host name holds one.
bool IsOneHost(std::string_view value) {
  if (value.empty()) return true;
  if (value.find(',') != std::string_view::npos) return false;
  auto a = boost::urls::parse_authority(value);
  return a && !a->has_userinfo();
}

}  // namespace

int CheckHead(const bhttp::request<DiscardBody>& req) {
  if (req.version() < 10 || req.version() > 19) return 505;
  size_t hosts = req.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return 400;
  if (hosts == 1 && !IsOneHost(req[bhttp::field::host])) return 400;
  if (req.method() != bhttp::verb::connect && IsAuthorityForm(req.target())) return 400;
  bool any = false, chunked = false, other = false;
  auto [first, last] = req.equal_range(bhttp::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    any = true;
    for (std::string_view coding : bhttp::token_list(field->value())) {
      // Chunked must be the last coding, applied once.
      if (chunked) return 400;
      if (beast::iequals(coding, "chunked")) {
        chunked = true;
      } else {
        other = true;
      }
    }
  }
  if (any && !chunked && !other) return 400;
  if (other) return 501;
  return 0;
}

bool ParseTarget(std::string_view target, bool connect, Request& r) {
  if (target == "*") return true;
  if (connect && IsAuthorityForm(target)) return true;
  auto u = target.starts_with('/') ? boost::urls::parse_origin_form(target)
                                   : boost::urls::parse_absolute_uri(target);
  if (!u) return false;
  r.path = u->path();
  if (u->has_query()) r.raw_query = std::string(u->encoded_query());
  return true;
}

}  // namespace spacetally::http
