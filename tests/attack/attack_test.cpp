// Attacks on the real binary's front door over loopback. After each one the
// service is alive, answers /healthz promptly, and its threads, descriptors
// and resident memory are back near where they started.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/os.h"
#include "http_client.h"
#include "support.h"
#include "tls_fixture.h"

namespace spacetally {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::Client;
using testing::HttpResponse;
using testing::Process;

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory in quarantine, so resident memory
// does not come back after an attack; everything else is checked.
constexpr bool kCheckMemory = false;
#else
constexpr bool kCheckMemory = true;
#endif

// What the service holds; read from /proc.
struct Usage {
  int threads = 0;
  int fds = 0;
  long rss_kib = 0;
};

Usage Measure(pid_t pid) {
  Usage u;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) u.threads = std::stoi(line.substr(8));
    if (line.starts_with("VmRSS:")) u.rss_kib = std::stol(line.substr(6));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++u.fds;
  }
  return u;
}

// Margins after an attack: the I/O threads never grow, a connection the
// client closed is closed by the service at once, and the memory a request
// took is given back but for allocator slack.
bool Settled(const Usage& now, const Usage& base) {
  return now.threads <= base.threads && now.fds <= base.fds + 2 &&
         (!kCheckMemory || now.rss_kib <= base.rss_kib + 16 * 1024);
}

std::string Describe(const Usage& u) {
  return std::to_string(u.threads) + " threads, " + std::to_string(u.fds) + " fds, " +
         std::to_string(u.rss_kib) + " KiB resident";
}

// /healthz on a fresh connection; the time it took.
milliseconds Healthz(int port, HttpResponse* out = nullptr) {
  auto start = steady_clock::now();
  HttpResponse r = testing::Http(port, "GET", "/healthz", {}, seconds(10));
  auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, "{\"status\":\"ok\",\"message\":\"spacetally is running normally.\"}\n");
  if (out) *out = r;
  return took;
}

// 50 ms is the target; a loaded two-core machine running sanitizers gets
// slack, the number itself belongs to the benchmarks.
void ExpectPrompt(milliseconds took) {
  EXPECT_LT(took, seconds(3)) << "took " << took.count() << " ms";
}

// Sends `head`, then `filler` over and over (up to 8 MiB) until the service
// answers; returns its answer.
HttpResponse Flood(int port, const std::string& head, const std::string& filler) {
  Client c(port);
  EXPECT_TRUE(c.connected());
  EXPECT_TRUE(c.Send(head));
  for (size_t sent = 0; sent < (8u << 20); sent += filler.size()) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;
    if (!c.Send(filler)) break;
  }
  return c.ReadResponse(false, seconds(10));
}

// A reply of `status` and a closed connection.
void ExpectRefused(int port, const std::string& request, int status) {
  Client c(port);
  ASSERT_TRUE(c.Send(request));
  HttpResponse r = c.ReadResponse(false, seconds(10));
  EXPECT_EQ(r.status, status) << r.raw;
  EXPECT_TRUE(c.WaitClosed());
}

std::vector<std::unique_ptr<Client>> Connect(int port, int n) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    EXPECT_TRUE(clients.back()->connected()) << i;
  }
  return clients;
}

std::string Header(const std::string& extra) {
  return "GET /healthz HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

const std::string kChunked =
    "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

struct Attack {
  std::string name;
  std::function<void(int port)> run;  // checks its own answers
};

// Starts the binary; `prefix` is a command line that execs it (prlimit,
// setpriv), so the process is the service itself.
std::unique_ptr<Process> StartService(testing::ServiceConfig& svc,
                                      std::vector<std::string> prefix = {}) {
  std::vector<std::string> args = svc.Args();
  args.insert(args.begin(), SPACETALLY_BINARY);
  args.insert(args.begin(), prefix.begin(), prefix.end());
  std::string binary = args.front();
  args.erase(args.begin());
  auto p = std::make_unique<Process>(binary, args);
  EXPECT_TRUE(testing::WaitForPort(svc.port)) << p->Stderr();
  return p;
}

TEST(AttackTest, TheServiceOutlivesEveryAttack) {
  ASSERT_FALSE(RaiseOpenFileLimit());  // this test holds thousands of sockets itself
  rlimit nofile{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &nofile), 0);
  if (nofile.rlim_max < 4500)
    GTEST_SKIP() << "needs 4500 descriptors, may have " << nofile.rlim_max;

  testing::ServiceConfig svc;
  // Started with the soft limit a systemd service gets: 2,000 connections
  // fit only once the service has raised it.
  auto service =
      StartService(svc, {"/usr/bin/prlimit", "--nofile=1024:" + std::to_string(nofile.rlim_max)});
  const int port = svc.port;

  const std::vector<Attack> attacks = {
      {"64 KiB header value",
       [](int port) {
         ExpectRefused(port, Header("X-Pad: " + std::string(64 << 10, 'a') + "\r\n"), 431);
       }},
      {"64 KiB header name",
       [](int port) { ExpectRefused(port, Header(std::string(64 << 10, 'a') + ": v\r\n"), 431); }},
      {"1.1 MB header block",
       [](int port) {
         std::string fields;
         for (int i = 0; i < 1100; ++i)
           fields += "X-F" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
         ExpectRefused(port, Header(fields), 431);
       }},
      {"endless chunk-size line",
       [](int port) { EXPECT_EQ(Flood(port, kChunked, std::string(64 << 10, '0')).status, 413); }},
      {"endless chunk extension",
       [](int port) {
         EXPECT_EQ(Flood(port, kChunked + "1;x=", std::string(64 << 10, 'e')).status, 413);
       }},
      {"endless trailer",
       [](int port) {
         EXPECT_EQ(Flood(port, kChunked + "0\r\nX-Trailer: ", std::string(64 << 10, 't')).status,
                   413);
       }},
      {"200 connections that never read",
       [](int port) {
         // Pipelined landing pages pile up behind a full socket buffer.
         std::string pages;
         for (int i = 0; i < 20; ++i) pages += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
         auto clients = Connect(port, 200);
         for (auto& c : clients) EXPECT_TRUE(c->Send(pages));
         std::this_thread::sleep_for(milliseconds(200));
         ExpectPrompt(Healthz(port));
       }},
      {"2,000 idle connections",
       [](int port) {
         auto clients = Connect(port, 2000);
         ExpectPrompt(Healthz(port));
         // The last one in is served too, past the soft limit the service started with.
         ASSERT_TRUE(clients.back()->Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
         EXPECT_EQ(clients.back()->ReadResponse().status, 200);
       }},
      {"pipelined requests",
       [](int port) {
         Client c(port);
         std::string batch;
         for (int i = 0; i < 100; ++i)
           batch += "GET /healthz?" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
         ASSERT_TRUE(c.Send(batch));
         for (int i = 0; i < 100; ++i) ASSERT_EQ(c.ReadResponse().status, 200) << i;
       }},
      {"HTTP/0.9", [](int port) { ExpectRefused(port, "GET /\r\n", 400); }},
      {"HTTP/2 preface",
       [](int port) { ExpectRefused(port, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400); }},
      {"TLS ClientHello",
       [](int port) {
         const unsigned char hello[] = {0x16, 0x03, 0x01, 0x00, 0x2f, 0x01,
                                        0x00, 0x00, 0x2b, 0x03, 0x03};
         ExpectRefused(port,
                       std::string(reinterpret_cast<const char*>(hello), sizeof hello) +
                           std::string(43, '\0'),
                       400);
       }},
  };

  ExpectPrompt(Healthz(port));  // warm: the first answer allocates what later ones reuse
  const Usage base = Measure(service->pid());
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    attack.run(port);
    ASSERT_EQ(::kill(service->pid(), 0), 0) << "the service ended";
    ASSERT_FALSE(service->Exited());
    HttpResponse health;
    milliseconds took = Healthz(port, &health);
    ExpectPrompt(took);
    Usage now;
    testing::PollUntil(
        [&] {
          now = Measure(service->pid());
          return Settled(now, base);
        },
        seconds(10), milliseconds(50));
    EXPECT_TRUE(Settled(now, base)) << "before: " << Describe(base) << "; after: " << Describe(now);
    std::cout << "[ attack   ] " << attack.name << ": /healthz in " << took.count() << " ms; "
              << Describe(now) << "\n";
  }
  EXPECT_EQ(service->Stderr().find("terminate"), std::string::npos) << service->Stderr();
}

// Threads of every process whose real user is `uid`: what the kernel holds
// against that user's task limit.
int TasksOf(uid_t uid) {
  int tasks = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(e.path() / "status");
    std::string line;
    uid_t real = static_cast<uid_t>(-1);
    int threads = 0;
    while (std::getline(in, line)) {
      if (line.starts_with("Uid:")) real = static_cast<uid_t>(std::stoul(line.substr(4)));
      if (line.starts_with("Threads:")) threads = std::stoi(line.substr(8));
    }
    if (real == uid) tasks += threads;
  }
  return tasks;
}

// The kernel refuses every thread beyond those the service starts with (root
// ignores the task limit, so the service runs as nobody): a metrics request
// gets 503 at once and the service goes on answering what needs no thread.
TEST(AttackTest, RefusedThreadStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups"};
  int own = 0;  // the threads the service starts with
  {
    testing::ServiceConfig svc;
    ASSERT_EQ(::chmod(svc.dir.path().c_str(), 0777), 0);
    auto service = StartService(svc, as_nobody);
    ExpectPrompt(Healthz(svc.port));
    own = Measure(service->pid()).threads;
  }
  testing::ServiceConfig svc;
  ASSERT_EQ(::chmod(svc.dir.path().c_str(), 0777), 0);
  std::vector<std::string> prefix = {"/usr/bin/prlimit",
                                     "--nproc=" + std::to_string(own + TasksOf(65534))};
  prefix.insert(prefix.end(), as_nobody.begin(), as_nobody.end());
  auto service = StartService(svc, prefix);
  ASSERT_FALSE(service->Exited()) << service->Stderr();
  const Usage base = Measure(service->pid());
  ASSERT_EQ(base.threads, own);

  for (int i = 0; i < 20; ++i) {
    HttpResponse r = testing::Http(svc.port, "GET", "/metrics", {}, seconds(10));
    ASSERT_EQ(r.status, 503) << r.raw;
    EXPECT_EQ(r.body, "503 Service Unavailable");
    EXPECT_EQ(r.Header("connection"), "close");
    ExpectPrompt(Healthz(svc.port));
  }
  EXPECT_FALSE(service->Exited());
  EXPECT_EQ(Measure(service->pid()).threads, base.threads);
  EXPECT_TRUE(svc.WaitForLog("cannot start a handler thread: resource temporarily unavailable"))
      << svc.Log();
}

// Peak resident memory of the service, from /proc.
long PeakKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Handler threads the pool keeps idle after scrapes, beyond the one a
// warm-up scrape leaves.
constexpr int kIdleHandlerThreads = 4;

// Waits until the service is back near `base` and says so; `scraped` when
// scrapes ran, whose handler threads the pool may keep.
void ExpectSettled(const Process& service, Usage base, const std::string& what,
                   bool scraped = false) {
  if (scraped) base.threads += kIdleHandlerThreads;
  Usage now;
  testing::PollUntil(
      [&] {
        now = Measure(service.pid());
        return Settled(now, base);
      },
      seconds(60), milliseconds(100));
  EXPECT_TRUE(Settled(now, base)) << what << ": before: " << Describe(base)
                                  << "; after: " << Describe(now);
  std::cout << "[ attack   ] " << what << ": " << Describe(now) << "\n";
}

bool EnoughDescriptors(rlim_t needed) {
  if (RaiseOpenFileLimit()) return false;
  rlimit nofile{};
  return ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_max >= needed;
}

// 1,500 connections each sending about 1,000,000 bytes of a header that
// never ends: together they may hold a bounded amount (the largest are
// refused with 431), /healthz keeps answering, and everything comes back.
TEST(AttackTest, UnfinishedHeadersStayWithinTheirMemory) {
  if (!EnoughDescriptors(4500)) GTEST_SKIP() << "needs 4500 descriptors";
  testing::ServiceConfig svc;
  auto service = StartService(svc);
  ExpectPrompt(Healthz(svc.port));
  const Usage base = Measure(service->pid());
  const std::string head = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  const std::string field = "X-Pad: " + std::string(49990, 'p') + "\r\n";  // 20 make 1,000,000
  std::vector<std::unique_ptr<Client>> clients;
  int refused_early = 0;
  for (int i = 0; i < 1500; ++i) {
    clients.push_back(std::make_unique<Client>(svc.port));
    ASSERT_TRUE(clients.back()->connected()) << i;
    bool sent = clients.back()->Send(head);
    for (int j = 0; j < 20 && sent; ++j) sent = clients.back()->Send(field);
    if (!sent) ++refused_early;
  }
  // Answered while they hang on; how fast is a figure for the benchmarks, as
  // the service must first read what 1,500 clients sent.
  auto start = steady_clock::now();
  HttpResponse health = testing::Http(svc.port, "GET", "/healthz", {}, seconds(120));
  EXPECT_EQ(health.status, 200);
  auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  const long peak = PeakKib(service->pid());
  std::cout << "[ attack   ] 1,500 unfinished 1 MB headers: peak " << peak / 1024 << " MiB, idle "
            << base.rss_kib / 1024 << " MiB, /healthz in " << took.count() << " ms, "
            << refused_early << " refused while sending\n";
  if (kCheckMemory) {
    EXPECT_LT(peak - base.rss_kib, 160 * 1024) << "KiB above idle";
  }
  clients.clear();
  ExpectSettled(*service, base, "after 1,500 unfinished headers");
}

// The usage of `path` by the service's rules (4,096 per directory, allocated
// blocks otherwise), walked here independently.
int64_t UsageOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return st.st_blocks * 512;
  int64_t total = 4096;
  for (const auto& e : std::filesystem::directory_iterator(path)) total += UsageOf(e.path());
  return total;
}

// Serves `tree` as "/mnt" of a private mount namespace, with every other
// directory below "/" excluded, so the real binary's scan of "/" covers the
// tree alone; `prefix` goes before the binary (prlimit).
std::unique_ptr<Process> StartOnTree(testing::ServiceConfig& svc, const std::string& tree,
                                     const std::string& scan_yaml, const std::string& prefix) {
  std::string exclude;
  for (const auto& e : std::filesystem::directory_iterator("/")) {
    std::string name = e.path().filename();
    if (e.is_symlink() || !e.is_directory() || name == "mnt" || name == "proc" || name == "dev")
      continue;
    exclude += "    - /" + name + "\n";
  }
  std::vector<std::string> args = svc.Args("scan:\n" + scan_yaml + "  exclude:\n" + exclude);
  std::string command = "mount --bind '" + tree + "' /mnt && exec " + prefix + " '" +
                        std::string(SPACETALLY_BINARY) + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  auto p = std::make_unique<Process>(
      "/usr/bin/unshare",
      std::vector<std::string>{"-m", "--propagation", "private", "/bin/sh", "-c", command});
  EXPECT_TRUE(testing::WaitForPort(svc.port)) << p->Stderr();
  return p;
}

bool PrivateMounts() {
  return ::geteuid() == 0 && testing::RunCommand("unshare -m --propagation private true") == 0;
}

// Every sample below /mnt in a text exposition, by series.
std::map<std::string, double> MntSamples(const std::string& body) {
  std::map<std::string, double> out;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("{path=\"/mnt") == std::string::npos) continue;
    size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return out;
}

std::map<std::string, double> ExpectedMnt(const std::string& tree) {
  std::map<std::string, double> out;
  out["disk_usage_node_disk_usage_level_1_bytes{path=\"/mnt\"}"] =
      static_cast<double>(UsageOf(tree));
  for (const auto& e : std::filesystem::directory_iterator(tree)) {
    out["disk_usage_node_disk_usage_bytes{path=\"/mnt/" + e.path().filename().string() + "\"}"] =
        static_cast<double>(UsageOf(e.path()));
  }
  return out;
}

// Under a limit of 1,024 descriptors, about a thousand idle connections
// cannot take what a scan needs: the scrape carries the exact numbers.
TEST(AttackTest, IdleConnectionsLeaveScansTheirDescriptors) {
  if (!PrivateMounts()) GTEST_SKIP() << "needs root and a private mount namespace";
  if (!EnoughDescriptors(4500)) GTEST_SKIP() << "needs 4500 descriptors";
  testing::TempDir dir;
  // 40 x 25 directories, each with a file: a scan wants hundreds of
  // descriptors at once.
  for (int i = 0; i < 40; ++i) {
    for (int j = 0; j < 25; ++j) {
      dir.WriteFile("d" + std::to_string(i) + "/s" + std::to_string(j) + "/f",
                    std::string(100 * (i + j + 1), 'x'));
    }
  }
  testing::ServiceConfig svc;
  auto service = StartOnTree(svc, dir.path(), "", "prlimit --nofile=1024:1024");
  ExpectPrompt(Healthz(svc.port));
  const auto want = ExpectedMnt(dir.path());
  // Warm: the scan's threads start with the first scrape.
  ASSERT_EQ(testing::Http(svc.port, "GET", "/metrics", {}, seconds(120)).status, 200);
  const Usage base = Measure(service->pid());
  {
    auto idle = Connect(svc.port, 1000);
    for (int round = 0; round < 3; ++round) {
      HttpResponse r = testing::Http(svc.port, "GET", "/metrics", {}, seconds(120));
      ASSERT_EQ(r.status, 200) << r.raw.substr(0, 500);
      EXPECT_EQ(MntSamples(r.body), want);
      EXPECT_LE(Measure(service->pid()).fds, 1024);
    }
    ExpectPrompt(Healthz(svc.port));
  }
  EXPECT_EQ(svc.Log().find("too many open files"), std::string::npos) << svc.Log();
  ExpectSettled(*service, base, "after 1,000 idle connections under 1,024 descriptors", true);
}

// With sharing on, scrapes that wait for the scan in flight hold no
// handler thread: 8 and then 64 at once are all answered, from few scans,
// and nothing is refused.
TEST(AttackTest, WaitingScrapesHoldNoThread) {
  if (!PrivateMounts()) GTEST_SKIP() << "needs root and a private mount namespace";
  testing::TempDir dir;
  // Enough directories that a scan takes a while.
  for (int i = 0; i < 100; ++i) {
    for (int j = 0; j < 100; ++j) {
      ASSERT_TRUE(std::filesystem::create_directories(
          dir.Join("d" + std::to_string(i) + "/s" + std::to_string(j) + "/t")));
    }
  }
  testing::ServiceConfig svc;
  auto service = StartOnTree(svc, dir.path(), "  share_inflight: true\n  self_metrics: true\n", "");
  ExpectPrompt(Healthz(svc.port));
  const auto want = ExpectedMnt(dir.path());
  ASSERT_EQ(testing::Http(svc.port, "GET", "/metrics", {}, seconds(120)).status, 200);
  const Usage base = Measure(service->pid());
  for (int n : {8, 64}) {
    std::vector<std::future<HttpResponse>> scrapes;
    for (int i = 0; i < n; ++i) {
      scrapes.push_back(std::async(std::launch::async, [&] {
        return testing::Http(svc.port, "GET", "/metrics", {}, seconds(120));
      }));
    }
    int ok = 0;
    for (auto& f : scrapes) {
      HttpResponse r = f.get();
      EXPECT_EQ(r.status, 200) << r.raw.substr(0, 300);
      if (r.status != 200) continue;
      ++ok;
      EXPECT_EQ(MntSamples(r.body), want);
    }
    std::cout << "[ attack   ] " << n << " waiting scrapes: " << ok << " answered 200\n";
  }
  HttpResponse last = testing::Http(svc.port, "GET", "/metrics", {}, seconds(120));
  ASSERT_EQ(last.status, 200);
  for (const char* reason : {"busy", "thread_refused", "scan_stopped", "scan_incomplete"}) {
    EXPECT_NE(last.body.find("spacetally_requests_refused_total{reason=\"" + std::string(reason) +
                             "\"} 0\n"),
              std::string::npos)
        << reason << "\n"
        << last.body.substr(last.body.find("spacetally_requests"), 600);
  }
  ExpectSettled(*service, base, "after 8 and 64 waiting scrapes", true);
}

// curl sends a header field far beyond the limit and is still sending when
// the 431 is written: it reads the 431, not a reset.
TEST(AttackTest, ErrorRepliesReachAClientStillSending) {
  testing::ServiceConfig svc;
  auto service = StartService(svc);
  ExpectPrompt(Healthz(svc.port));
  const Usage base = Measure(service->pid());
  // curl refuses to send a request header block of 1 MB or more.
  svc.dir.WriteFile("big-header", "X-Big: " + std::string(900000, 'a') + "\n");
  for (int i = 0; i < 5; ++i) {
    std::string out;
    int rc = testing::RunCommand("curl -sS --max-time 20 -o /dev/null -w '%{http_code}' -H @" +
                                     svc.dir.Join("big-header") +
                                     " http://127.0.0.1:" + std::to_string(svc.port) + "/healthz",
                                 &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "431");
  }
  ExpectSettled(*service, base, "after 1 MB header fields from curl");
}

// Readers that never read a response of several MB hold their handler
// threads only until the write time limit: then scrapes are answered again
// and the threads come back.
TEST(AttackTest, ReadersThatNeverReadLetGo) {
  if (!PrivateMounts()) GTEST_SKIP() << "needs root and a private mount namespace";
  testing::TempDir dir;
  // 24,000 entries with long names at depth 2 (directly in /mnt): a text
  // answer of about 6 MB, more than the socket buffers hold.
  const std::string pad(200, 'n');
  for (int j = 0; j < 24000; ++j) std::ofstream(dir.Join(pad + std::to_string(j)));
  testing::ServiceConfig svc;
  auto service = StartOnTree(svc, dir.path(), "", "");
  ExpectPrompt(Healthz(svc.port));
  HttpResponse first = testing::Http(svc.port, "GET", "/metrics", {}, seconds(120));
  ASSERT_EQ(first.status, 200);
  ASSERT_GT(first.body.size(), size_t{5} << 20);
  const Usage base = Measure(service->pid());
  {
    std::vector<std::unique_ptr<Client>> stuck;
    for (int i = 0; i < 6; ++i) {
      stuck.push_back(std::make_unique<Client>(svc.port));
      int small = 4096;
      ASSERT_EQ(::setsockopt(stuck.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
      ASSERT_TRUE(stuck.back()->Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    ExpectPrompt(Healthz(svc.port));
    // Within the write limit (60 s) and a scan or two, a scrape gets through.
    auto start = steady_clock::now();
    HttpResponse r;
    testing::PollUntil(
        [&] {
          r = testing::Http(svc.port, "GET", "/metrics", {}, seconds(120));
          return r.status == 200;
        },
        seconds(240), milliseconds(1000));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(MntSamples(r.body), MntSamples(first.body));
    std::cout << "[ attack   ] 6 readers that never read: a scrape answered after "
              << std::chrono::duration_cast<seconds>(steady_clock::now() - start).count() << " s\n";
  }
  ExpectSettled(*service, base, "after readers that never read", true);
}

// Waves of TLS handshakes that stall halfway: after each the memory they
// took goes back to the system.
TEST(AttackTest, TlsHandshakeWavesGiveMemoryBack) {
  if (!EnoughDescriptors(4500)) GTEST_SKIP() << "needs 4500 descriptors";
  testing::TlsFixture certs;
  ASSERT_TRUE(certs.ok());
  certs.dir().WriteFile("web.yml",
                        "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n");
  testing::ServiceConfig svc;
  std::vector<std::string> args = svc.Args("web_config_file: " + certs.Path("web.yml") + "\n");
  auto service = std::make_unique<Process>(SPACETALLY_BINARY, args);
  ASSERT_TRUE(testing::WaitForPort(svc.port)) << service->Stderr();
  const std::string curl = "curl -sS --max-time 20 -o /dev/null -w '%{http_code}' --cacert '" +
                           certs.Path("ca.pem") +
                           "' https://127.0.0.1:" + std::to_string(svc.port) + "/healthz";
  std::string out;
  EXPECT_EQ(testing::RunCommand(curl, &out), 0);
  EXPECT_EQ(out, "200");
  const Usage base = Measure(service->pid());
  // The start of a ClientHello: the server waits for the rest.
  const unsigned char hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
  const std::string partial(reinterpret_cast<const char*>(hello), sizeof hello);
  for (int wave = 1; wave <= 5; ++wave) {
    {
      auto clients = Connect(svc.port, 500);
      for (auto& c : clients) EXPECT_TRUE(c->Send(partial));
      EXPECT_EQ(testing::RunCommand(curl, &out), 0);
      EXPECT_EQ(out, "200") << "wave " << wave;
    }
    ExpectSettled(*service, base, "after TLS handshake wave " + std::to_string(wave));
  }
}

// A port the resolver would cut to 16 bits ends the start as a failed bind
// does, naming the port.
TEST(AttackTest, PortsOutsideTheRangeEndTheStart) {
  for (long port : {65536L, 70000L, -1L}) {
    SCOPED_TRACE(port);
    testing::ServiceConfig svc;
    svc.port = static_cast<int>(port);
    Process p(SPACETALLY_BINARY, svc.Args());
    ASSERT_EQ(p.Wait(), 1) << p.Stderr();
    std::string error = "listen tcp: address " + std::to_string(port) + ": invalid port";
    EXPECT_TRUE(p.Stderr().ends_with(error + "\n")) << p.Stderr();
    std::string log = svc.Log();
    EXPECT_NE(log.find("ListenAndServe Error: " + error), std::string::npos) << log;
    EXPECT_NE(log.find("Run error: " + error), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace spacetally
