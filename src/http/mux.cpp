#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <string>

#include "base/path.h"
#include "http/http.h"

namespace spacetally::http {
namespace {

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// A permanent redirect to `path` with the request's query. The path is
// decoded text, so it is percent-encoded again for the Location field; the
// query was checked by the request parser and goes out as sent. (Boost.URL's
// set_path would render "/" as "/./", a redirect to itself for clients that
// send paths as they are.)
void RedirectTo(ResponseWriter& w, const Request& r, const std::string& path) {
  std::string location = boost::urls::encode(path, boost::urls::pchars + '/');
  if (!r.raw_query.empty()) location.append("?").append(r.raw_query);
  w.header().Set("Location", location);
  bool with_body = r.method == "GET" || r.method == "HEAD";
  if (with_body) w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (with_body)
    (void)w.Write("<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

}  // namespace

Error ServeMux::Handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') return Error("http: invalid pattern " + pattern);
  if (!handler) return Error("http: nil handler");
  for (const Route& route : routes_) {
    if (route.pattern == pattern) return Error("http: multiple registrations for " + pattern);
  }
  routes_.push_back(Route{std::move(pattern), std::move(handler)});
  return {};
}

void ServeMux::ServeHTTP(ResponseWriter& w, const Request& r) const {
  if (r.target == "*") {
    if (r.method == "OPTIONS") {
      w.header().Set("Content-Length", "0");
      w.WriteHeader(200);
    } else {
      w.header().Set("Connection", "close");
      w.WriteHeader(400);
    }
    return;
  }

  // A CONNECT to an authority names no path, so no route takes it.
  if (r.path.empty()) {
    NotFound(w, r);
    return;
  }

  std::string clean = CleanRequestPath(r.path);
  if (clean != r.path) {
    RedirectTo(w, r, clean);
    return;
  }

  const Route* best = nullptr;
  bool slash_redirect = false;
  for (const Route& route : routes_) {
    const std::string& p = route.pattern;
    if (p == clean) {
      best = &route;
      slash_redirect = false;
      break;
    }
    if (p.back() == '/') {
      if (clean.starts_with(p)) {
        if (best == nullptr || p.size() > best->pattern.size()) best = &route;
      } else if (p.size() == clean.size() + 1 && p.starts_with(clean)) {
        slash_redirect = true;
      }
    }
  }
  if (slash_redirect) {
    RedirectTo(w, r, clean + "/");
    return;
  }
  if (best == nullptr) {
    NotFound(w, r);
    return;
  }
  best->handler(w, r);
}

}  // namespace spacetally::http
