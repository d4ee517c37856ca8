// The landing page in a real browser: headless Chromium loads it from the
// running service, renders it to a screenshot and dumps the DOM it built.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace spacetally {
namespace {

using testing::Process;
using testing::TempDir;

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A loopback relay in front of the service that records the request line of
// every request passing through, so the test sees what the browser asked for
// without the service having to log it. Requests are told apart by the blank
// line that ends their head; the browser only sends bodiless GETs here.
class RecordingProxy final {
 public:
  explicit RecordingProxy(int target_port) : target_(target_port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~RecordingProxy() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : relays_) t.join();
    ::close(listen_);
  }
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  int port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Accept() {
    for (;;) {
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;  // shut down
      relays_.emplace_back([this, client] { Relay(client); });
    }
  }

  void Relay(int client) {
    int server = Connect(target_);
    std::string head;
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buf[16384];
    while (server >= 0 && !stop_) {
      if (::poll(fds, 2, 100) < 0) break;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(fds[1 - i].fd, buf, n) != n) {
          open = false;
        } else if (i == 0) {
          Record(head, std::string(buf, n));
        }
      }
      if (!open) break;
    }
    ::close(client);
    if (server >= 0) ::close(server);
  }

  void Record(std::string& head, const std::string& data) {
    head += data;
    for (size_t end; (end = head.find("\r\n\r\n")) != std::string::npos; head.erase(0, end + 4)) {
      std::lock_guard lock(mu_);
      requests_.push_back(head.substr(0, head.find("\r\n")));
    }
  }

  const int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> relays_;  // touched by the acceptor, joined after it
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
};

// Headless Chromium with a fresh profile and no traffic of its own.
std::string Chromium(const TempDir& dir, const std::string& profile, const std::string& args,
                     std::string* output) {
  std::string cmd =
      "timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync "
      "--user-data-dir=" +
      dir.Join(profile) + " " + args;
  int status = testing::RunCommand(cmd + " 2>" + dir.Join(profile + ".err"), output);
  return status == 0 ? ""
                     : "chromium exited with " + std::to_string(status) + ": " +
                           testing::ReadFile(dir.Join(profile + ".err"));
}

uint32_t BigEndian32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

TEST(LandingBrowserTest, ChromiumRendersThePageAndFetchesTheIcon) {
  if (testing::RunCommand("command -v chromium >/dev/null") != 0)
    GTEST_SKIP() << "chromium is not installed";
  TempDir dir;
  int port = testing::FreePort();
  dir.WriteFile("spacetally.yaml", "port: " + std::to_string(port) +
                                       "\nlog:\n  log_path: " + dir.Join("exporter.log") + "\n");
  Process service(SPACETALLY_BINARY, {"--config", dir.Join("spacetally.yaml")});
  ASSERT_TRUE(testing::WaitForPort(port)) << service.Stderr();
  RecordingProxy proxy(port);
  ASSERT_NE(proxy.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/";

  // One run does both: the DOM goes to standard output, the picture to a file.
  std::string dom;
  ASSERT_EQ(
      Chromium(dir, "profile",
               "--window-size=1280,900 --dump-dom --screenshot=" + dir.Join("page.png") + " " + url,
               &dom),
      "");
  std::string png = testing::ReadFile(dir.Join("page.png"));
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(BigEndian32(png, 16), 1280u);
  EXPECT_EQ(BigEndian32(png, 20), 900u);
  // A page that failed to render (white, or an error page) compresses to a
  // few kilobytes; the gradient, cards and text do not.
  EXPECT_GT(png.size(), 30'000u) << "the screenshot looks empty";

  EXPECT_NE(dom.find("<title>spacetally</title>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<h1>spacetally</h1>"), std::string::npos) << dom;
  size_t metrics = dom.find("<a href=\"/metrics\">Metrics</a>");
  size_t health = dom.find("<a href=\"/healthz\">Health Check</a>");
  ASSERT_NE(metrics, std::string::npos) << dom;
  ASSERT_NE(health, std::string::npos) << dom;
  EXPECT_LT(metrics, health);
  EXPECT_NE(dom.find("<p class=\"version\">Version: 1.0.0</p>"), std::string::npos) << dom;

  int pages = 0, icons = 0;
  for (const std::string& line : proxy.requests()) {
    pages += line == "GET / HTTP/1.1";
    icons += line == "GET /favicon.ico HTTP/1.1";
  }
  EXPECT_EQ(pages, 1);
  EXPECT_GE(icons, 1) << "the browser never asked for the icon";

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
}

}  // namespace
}  // namespace spacetally
