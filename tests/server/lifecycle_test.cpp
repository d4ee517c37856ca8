// The life of the real binary: start, serve, stop on a signal, exit status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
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
  ASSERT_TRUE(svc.WaitForLog("Runing  spacetally")) << svc.Log();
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
  ASSERT_TRUE(svc.WaitForLog("Runing  spacetally")) << svc.Log();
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

// Gives the forked child a host of its own, as far as the defaults reach: a
// network namespace with its own loopback device (so its port 8080 is taken
// by nothing and takes nothing), and a mount namespace in which `log_dir` is
// /var/log. Runs between fork and exec: system calls only.
bool EnterOwnHost(const char* log_dir, const char* uid_map, const char* gid_map) {
  auto write_file = [](const char* path, const char* text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    ::close(fd);
    return ok;
  };
  // With the privilege for it, the namespaces alone; else a user namespace
  // grants it, where the kernel allows that.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
    if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", uid_map) ||
        !write_file("/proc/self/gid_map", gid_map)) {
      return false;
    }
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(log_dir, "/var/log", nullptr, MS_BIND, nullptr) != 0) {
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
  if (up) {
    lo.ifr_flags |= IFF_UP;
    up = ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
  }
  ::close(fd);
  return up;
}

// The child of LifecycleTest.MissingConfigFileStartsOnTheDefaults, on a host
// of its own.
TEST(LifecycleChild, DISABLED_MissingConfigFileStartsOnTheDefaults) {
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
  ExpectInOrder(ReadFile("/var/log/exporter.log"),
                {"Runing  spacetally", "Stopping Server", "Exit exporter server completed"});
}

// Without a configuration file the service starts on the built-in defaults:
// 127.0.0.1:8080 and the log in /var/log. Those belong to the machine, so
// the checks run in a child with a loopback device and a /var/log of its own.
TEST(LifecycleTest, MissingConfigFileStartsOnTheDefaults) {
  TempDir log_dir;
  const std::string uid_map = "0 " + std::to_string(::getuid()) + " 1";
  const std::string gid_map = "0 " + std::to_string(::getgid()) + " 1";
  const std::string dir = log_dir.path();
  int status = testing::RunChildCase(
      "LifecycleChild.DISABLED_MissingConfigFileStartsOnTheDefaults", {},
      [&] { return EnterOwnHost(dir.c_str(), uid_map.c_str(), gid_map.c_str()); });
  if (status == testing::kChildNotPrepared) {
    GTEST_SKIP() << "no user, network and mount namespaces of its own here";
  }
  EXPECT_EQ(status, 0);
  EXPECT_NE(ReadFile(log_dir.Join("exporter.log")).find("Exit exporter server completed"),
            std::string::npos)
      << "the log was written to the folder mounted on /var/log";
}

}  // namespace
}  // namespace spacetally
