// The landing page and the icon as the running service serves them.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support.h"

namespace spacetally {
namespace {

using testing::Http;

// Goes through the real configuration file, router and connection, so it also covers the wiring
// that a handler called directly would bypass.
TEST(LandingProcessTest, PageIconAndNotFoundOverLoopback) {
  testing::TempDir dir;
  int port = testing::FreePort();
  // "&" is special in HTML; the link must carry the path exactly as configured.
  dir.WriteFile("spacetally.yaml", "port: " + std::to_string(port) +
                                       "\nmetricsPath: \"/stats&x\"\nlog:\n  log_path: " +
                                       dir.Join("exporter.log") + "\n");
  testing::Process p(SPACETALLY_BINARY, {"--config", dir.Join("spacetally.yaml")});
  ASSERT_TRUE(testing::WaitForPort(port)) << p.Stderr();

  auto page = Http(port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=UTF-8");
  // Matches the whole list item, so an "&" escaped to "&amp;" in the link would not be found.
  size_t metrics = page.body.find("<li><a href=\"/stats&x\">Metrics</a></li>");
  size_t health = page.body.find("<li><a href=\"/healthz\">Health Check</a></li>");
  ASSERT_NE(metrics, std::string::npos) << page.body;
  ASSERT_NE(health, std::string::npos) << page.body;
  EXPECT_LT(metrics, health);
  EXPECT_NE(page.body.find("<title>spacetally</title>"), std::string::npos);
  EXPECT_NE(page.body.find("<h1>spacetally</h1>"), std::string::npos);
  EXPECT_NE(page.body.find("Version: 1.0.0"), std::string::npos);
  // The query must neither cause a 404 nor change the page.
  EXPECT_EQ(Http(port, "GET", "/?from=bookmark").body, page.body) << "only the path counts";

  auto icon = Http(port, "GET", "/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.Header("content-type"), "image/x-icon");
  // The icon contains zero bytes from the start, so the exact size also shows that the body was
  // not cut at one of them.
  EXPECT_EQ(icon.body.size(), 4286u);
  EXPECT_EQ(icon.body.substr(0, 6), std::string("\0\0\1\0\1\0", 6));

  // "/metrics" is among these because the configuration moved the metrics to "/stats&x", leaving
  // nothing at the usual path. The other paths only resemble a route, for example by a trailing
  // slash.
  for (const char* path : {"/index.html", "/stats&x/", "/favicon.ico/", "/metrics"}) {
    auto r = Http(port, "GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8") << path;
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff") << path;
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace spacetally
