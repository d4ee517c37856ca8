// The life of the real binary: start, serve, stop on a signal, exit status.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"

namespace spacetally {
namespace {

using testing::Http;
using testing::Process;
using testing::ReadFile;
using testing::TempDir;

using Service = testing::ServiceConfig;

// Order of the messages in the log file, by first occurrence.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t pos = 0;
  for (const auto& p : parts) {
    size_t found = text.find(p, pos);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << p << "\n--- in:\n"
                                        << text;
    pos = found + p.size();
  }
}

TEST(LifecycleTest, SigtermWhileIdleStopsGracefully) {
  Service svc;
  Process p(SPACETALLY_BINARY, svc.Args());
  std::string listening =
      "Listening and serving spacetally on [http://127.0.0.1:" + std::to_string(svc.port) + "]\n";
  ASSERT_TRUE(p.WaitForStdout(listening)) << p.Stderr();
  ASSERT_TRUE(testing::WaitForPort(svc.port));
  // The watcher is subscribed once "Runing" is logged.
  ASSERT_TRUE(testing::WaitForPort(svc.port));
  for (int i = 0; i < 200 && svc.Log().find("Runing  spacetally") == std::string::npos; ++i)
    usleep(10'000);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  EXPECT_EQ(p.Stdout(), listening + "Shutting down server...")
      << "two lines, the second without a line end";
  ExpectInOrder(svc.Log(), {"service received signal: terminated", "Stopping Server",
                            "Shutting down server...", "Server gracefully stopped",
                            "Exit exporter server completed"});
}

TEST(LifecycleTest, SigintAlsoStops) {
  Service svc;
  Process p(SPACETALLY_BINARY, svc.Args());
  ASSERT_TRUE(testing::WaitForPort(svc.port)) << p.Stderr();
  for (int i = 0; i < 200 && svc.Log().find("Runing  spacetally") == std::string::npos; ++i)
    usleep(10'000);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(svc.Log().find("service received signal: interrupt"), std::string::npos);
}

TEST(LifecycleTest, BusyPortEndsWithTheBindErrorAndStatus1) {
  Service svc;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(svc.port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  Process p(SPACETALLY_BINARY, svc.Args());
  EXPECT_EQ(p.Wait(), 1);
  ::close(fd);
  std::string err = p.Stderr();
  EXPECT_NE(err.find("address already in use\n"), std::string::npos) << err;
  EXPECT_NE(p.Stdout().find("Listening and serving spacetally"), std::string::npos)
      << "the address is announced before it is bound";
  ExpectInOrder(svc.Log(), {"ListenAndServe Error: ", "Run error: ", "Stopping Server",
                            "Exit exporter server completed"});
}

TEST(LifecycleTest, HealthzAnswersEveryMethod) {
  Service svc;
  Process p(SPACETALLY_BINARY, svc.Args());
  ASSERT_TRUE(testing::WaitForPort(svc.port)) << p.Stderr();
  const std::string body = "{\"status\":\"ok\",\"message\":\"spacetally is running normally.\"}\n";
  for (std::string method : {"GET", "POST", "PUT", "HEAD"}) {
    auto r = Http(svc.port, method, "/healthz");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.Header("content-type"), "application/json") << method;
    EXPECT_EQ(r.body, method == "HEAD" ? "" : body) << method;
  }
  // Not the health route: the catch-all's 404, and cleaned paths redirect.
  EXPECT_EQ(Http(svc.port, "GET", "/healthz/").status, 404);
  auto moved = Http(svc.port, "GET", "//healthz");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("location"), "/healthz");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(LifecycleTest, MetricsPathThatShadowsARouteIsRefused) {
  struct Case {
    std::string path;  // as written in the YAML file
    std::string why;   // the reason the error gives
  } cases[] = {
      {"metrics", "\"metrics\": it must start with \"/\""},
      {"/healthz", "\"/healthz\": it is a route of its own"},
      {"/", "\"/\": it is a route of its own"},
      {"\"\"", "\"\": it must start with \"/\""},
      // Paths the multiplexer would only ever redirect.
      {"//m", "\"//m\": requests for it are redirected to \"/m\""},
      {"/m/../x", "\"/m/../x\": requests for it are redirected to \"/x\""},
      {"/m/./", "\"/m/./\": requests for it are redirected to \"/m/\""},
      {"/m//", "\"/m//\": requests for it are redirected to \"/m/\""},
      {"/./", "\"/./\": requests for it are redirected to \"/\""},
      // Paths a client sends as a query or a fragment.
      {"\"/m?x=1\"", "\"/m?x=1\": it must not hold \"?\" or \"#\""},
      {"\"/m#top\"", "\"/m#top\": it must not hold \"?\" or \"#\""},
  };
  for (const Case& c : cases) {
    Service svc;
    Process p(SPACETALLY_BINARY, svc.Args("metricsPath: " + c.path + "\n"));
    EXPECT_EQ(p.Wait(), 1) << c.path;
    EXPECT_NE(p.Stderr().find("invalid metrics path " + c.why), std::string::npos)
        << c.path << ": " << p.Stderr();
  }
}

TEST(LifecycleTest, StartupLogIsPlainTextOffATerminal) {
  Service svc;
  Process p(SPACETALLY_BINARY, svc.Args());
  ASSERT_TRUE(testing::WaitForPort(svc.port)) << p.Stderr();
  std::string err = p.Stderr();
  EXPECT_EQ(err.rfind("level=info msg=\"spacetally version: 1.0.0\\n\"\n", 0), 0u) << err;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace spacetally

namespace spacetally {
namespace {

// Without a configuration file the service starts on the built-in defaults:
// 127.0.0.1:8080 and the log in /var/log. The test removes the log file
// afterwards if it created it.
TEST(LifecycleTest, MissingConfigFileStartsOnTheDefaults) {
  const std::string default_log = "/var/log/exporter.log";
  bool log_existed = ::access(default_log.c_str(), F_OK) == 0;
  if (testing::WaitForPort(8080, std::chrono::milliseconds(1)))
    GTEST_SKIP() << "port 8080 is taken here";
  {
    TempDir dir;
    Process p(SPACETALLY_BINARY, {"--config", dir.Join("absent.yaml")});
    EXPECT_TRUE(p.WaitForStdout("Listening and serving spacetally on [http://127.0.0.1:8080]\n"))
        << p.Stderr();
    EXPECT_TRUE(testing::WaitForPort(8080)) << p.Stderr();
    EXPECT_EQ(Http(8080, "GET", "/healthz").status, 200);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    std::string err = p.Stderr();
    ExpectInOrder(err, {"level=error msg=\"Failed to read config file: ",
                        "level=info msg=\"Use default config\""});
  }
  if (!log_existed) ::unlink(default_log.c_str());
}

}  // namespace
}  // namespace spacetally
