/*
 * Checks how ServeMux accepts patterns and picks a handler for a request. One test calls Handle
 * directly and looks only at the error it returns. The others send real requests over loopback to
 * a server whose handler forwards to a mux built by the fixture. The route handlers echo their own
 * name, the path and the raw query, so a reply body shows which route ran and what it was given.
 * Redirects show up as a 301 with a Location field.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/http.h"
#include "loopback_server.h"
#include "support.h"

namespace spacetally::http {
namespace {

using spacetally::testing::Http;
using spacetally::testing::RawHttp;

// Handle returns an error that tests true when the pattern is refused, so EXPECT_TRUE means
// refused and EXPECT_FALSE means registered. The noop handler is never run.
TEST(ServeMuxTest, HandleRefusesBadPatterns) {
  ServeMux mux;
  auto noop = [](ResponseWriter&, const Request&) {};
  EXPECT_TRUE(mux.Handle("", noop));
  EXPECT_TRUE(mux.Handle("metrics", noop));
  // Must succeed before the next line, which registers the same pattern again and is refused only
  // because this one is already there.
  EXPECT_FALSE(mux.Handle("/metrics", noop));
  EXPECT_TRUE(mux.Handle("/metrics", noop)) << "duplicate";
  EXPECT_FALSE(mux.Handle("/metrics/", noop)) << "prefix and exact are distinct patterns";
}

// The routes the service registers, with /stats/ as a prefix-configured
// metrics path and a catch-all that 404s everything but "/".
class MuxRoutesTest : public ::testing::Test {
 protected:
  // The body is name, path and query joined by single spaces, so a request without a query leaves
  // a trailing space: GET /healthz gives "healthz /healthz ".
  static Handler Named(std::string name) {
    return [name](ResponseWriter& w, const Request& r) {
      (void)w.Write(name + " " + r.path + " " + r.raw_query);
    };
  }
  // Shared ownership lets the server's handler keep the mux alive through its captured pointer.
  // Each Handle result is checked here, so a refused route is reported as such and not only as a
  // wrong row in the table.
  static std::shared_ptr<ServeMux> Mux() {
    auto mux = std::make_shared<ServeMux>();
    EXPECT_FALSE(mux->Handle("/healthz", Named("healthz")));
    EXPECT_FALSE(mux->Handle("/metrics", Named("metrics")));
    EXPECT_FALSE(mux->Handle("/stats/", Named("stats")));
    EXPECT_FALSE(mux->Handle("/stats/deep/", Named("deep")));
    // "/" also receives paths that no other pattern matches, such as /index.html or /metrics/, so
    // the handler itself must turn away everything but the exact root.
    EXPECT_FALSE(mux->Handle("/", [](ResponseWriter& w, const Request& r) {
      if (r.path != "/") return NotFound(w, r);
      (void)w.Write("root");
    }));
    // Registered after "/" on purpose or not, it must still win for its own path: the table
    // expects "icon", so the catch-all does not shadow later routes.
    EXPECT_FALSE(mux->Handle("/favicon.ico", Named("icon")));
    return mux;
  }
  // On the I/O thread, as the service runs its multiplexer.
  spacetally::testing::LoopbackServer server_{
      [mux = Mux()](ResponseWriter& w, const Request& r) { mux->ServeHTTP(w, r); },
      {},
      spacetally::testing::LoopbackServer::Thread::kIo};
};

TEST_F(MuxRoutesTest, Table) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;      // exact body, or nullptr to skip
    const char* location;  // expected Location, or nullptr for none
  } cases[] = {
      {"GET", "/healthz", 200, "healthz /healthz ", nullptr},
      {"POST", "/healthz", 200, "healthz /healthz ", nullptr},            // no method in patterns
      {"BREW", "/healthz", 200, "healthz /healthz ", nullptr},            // unknown methods too
      {"GET", "/metrics?x=1&y", 200, "metrics /metrics x=1&y", nullptr},  // query plays no part
      {"GET", "/metrics/", 404, "404 page not found\n", nullptr},         // exact pattern only
      {"GET", "/healthz/x", 404, "404 page not found\n", nullptr},
      {"GET", "/index.html", 404, "404 page not found\n", nullptr},
      {"GET", "/", 200, "root", nullptr},
      {"GET", "/?q=1", 200, "root", nullptr},
      {"GET", "/favicon.ico", 200, "icon /favicon.ico ", nullptr},
      {"GET", "/favicon.ico/", 404, "404 page not found\n", nullptr},
      {"GET", "/stats/a/b", 200, "stats /stats/a/b ", nullptr},  // prefix match
      {"GET", "/stats/", 200, "stats /stats/ ", nullptr},
      {"GET", "/stats/deep/x", 200, "deep /stats/deep/x ", nullptr},  // longer prefix wins
      {"GET", "/stats/deeper", 200, "stats /stats/deeper ", nullptr},
      {"GET", "/stats", 301, nullptr, "/stats/"},  // slash redirect
      {"GET", "/stats?q=1", 301, nullptr, "/stats/?q=1"},
      {"GET", "/stats/deep", 301, nullptr, "/stats/deep/"},
      {"GET", "//healthz", 301, nullptr, "/healthz"},  // cleaning
      {"GET", "/a/../healthz?x=1&y=2", 301, nullptr, "/healthz?x=1&y=2"},
      {"HEAD", "/./metrics", 301, nullptr, "/metrics"},
      {"GET", "/%2e%2e/healthz", 301, nullptr, "/healthz"},  // cleaned after decoding
      {"GET", "/..", 301, nullptr, "/"},                     // the root stays "/", not "/./"
      {"GET", "//?q=1", 301, nullptr, "/?q=1"},
      {"GET", "/x/../a%20b", 301, nullptr, "/a%20b"},  // re-encoded in Location
      {"GET", "/a%20b", 404, "404 page not found\n", nullptr},
      {"GET", "http://example.com/healthz?z", 200, "healthz /healthz z", nullptr},  // absolute form
      {"OPTIONS", "*", 200, "", nullptr},
      {"GET", "*", 400, "", nullptr},
      {"GET", "/%zz", 400, nullptr, nullptr},  // bad escape never reaches a route
      {"CONNECT", "example.com:443", 404, "404 page not found\n", nullptr},  // no path, no route
      {"GET", "example.com:443", 400, nullptr, nullptr},  // authority form is CONNECT's only
  };
  for (const Case& c : cases) {
    // All rows share the same assertions, so the trace names the request that failed.
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = Http(server_.port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.location) {
      EXPECT_EQ(r.Header("location"), c.location);
    } else {
      // A row without a location also proves that the mux did not redirect.
      EXPECT_FALSE(r.HasHeader("location"));
    }
    if (c.status == 404) {
      EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    }
  }
}

TEST_F(MuxRoutesTest, RedirectAndHeadBodies) {
  auto get = Http(server_.port(), "GET", "//healthz");
  EXPECT_EQ(get.body, "<a href=\"/healthz\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(get.Header("content-type"), "text/html; charset=utf-8");
  // Same redirect by POST: the status stays 301, but the HTML link is sent for GET and not here.
  auto post = Http(server_.port(), "POST", "//healthz");
  EXPECT_EQ(post.status, 301);
  EXPECT_EQ(post.body, "");

  auto head =
      RawHttp(server_.port(), "HEAD /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  // "healthz /healthz " is 7 + 1 + 8 + 1 = 17 bytes.
  EXPECT_EQ(head.Header("content-length"), "17") << "HEAD reports the length GET would send";
  // Looks past the blank line in the raw bytes, so any body sent after the HEAD reply's header
  // would be seen.
  EXPECT_EQ(head.raw.substr(head.raw.find("\r\n\r\n") + 4), "");
}

}  // namespace
}  // namespace spacetally::http
