// Attacks on the real binary's front door over loopback. After each one the
// service is alive, answers /healthz promptly, and its threads, descriptors
// and resident memory are back near where they started.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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
  int checks = 0;  // of the threads: those that hash passwords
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
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "check") ++u.checks;
  }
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
  return std::to_string(u.threads) + " threads (" + std::to_string(u.checks) + " check), " +
         std::to_string(u.fds) + " fds, " + std::to_string(u.rss_kib) + " KiB resident";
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
                                      std::vector<std::string> prefix = {},
                                      const std::string& extra_yaml = "") {
  std::vector<std::string> args = svc.Args(extra_yaml);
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

// The kernel refuses every thread beyond those the service starts with (root
// ignores the task limit, so the service runs as another user): a metrics
// request gets 503 at once and the service goes on answering what needs no
// thread.
TEST(AttackTest, RefusedThreadStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
  // The task limit counts every process of the user, so the user is one that
  // nothing else runs as: a number of this test's own, without an account.
  const std::string uid = std::to_string(2'000'000'000 + ::getpid());
  const std::vector<std::string> as_other = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid,
                                             "--clear-groups"};
  int own = 0;  // the threads the service starts with: all running once it accepts
  {
    testing::ServiceConfig svc;
    ASSERT_EQ(::chmod(svc.dir.path().c_str(), 0777), 0);
    auto service = StartService(svc, as_other);
    ExpectPrompt(Healthz(svc.port));
    own = Measure(service->pid()).threads;
  }
  testing::ServiceConfig svc;
  ASSERT_EQ(::chmod(svc.dir.path().c_str(), 0777), 0);
  std::vector<std::string> prefix = {"/usr/bin/prlimit", "--nproc=" + std::to_string(own)};
  prefix.insert(prefix.end(), as_other.begin(), as_other.end());
  auto service = StartService(svc, prefix);
  ASSERT_FALSE(service->Exited()) << service->Stderr();
  const Usage base = Measure(service->pid());
  ASSERT_EQ(base.threads, own) << service->Stderr();

  for (int i = 0; i < 20; ++i) {
    HttpResponse r = testing::Http(svc.port, "GET", "/metrics", {}, seconds(10));
    ASSERT_EQ(r.status, 503) << r.raw;
    EXPECT_EQ(r.body, "503 Service Unavailable");
    EXPECT_EQ(r.Header("connection"), "close");
    ExpectPrompt(Healthz(svc.port));
  }
  EXPECT_FALSE(service->Exited());
  EXPECT_LE(Measure(service->pid()).threads, base.threads) << "the limit holds";
  EXPECT_TRUE(svc.WaitForLog("cannot start a handler thread: resource temporarily unavailable"))
      << svc.Log();
}

// Basic auth in front of every route, the users' hashes in web.yml, and
// scans that enter no directory below "/" (each is excluded), so a scrape
// costs next to nothing and the test measures the front door alone.
std::string AuthYaml(const testing::ServiceConfig& svc, const std::string& users) {
  svc.dir.WriteFile("web.yml", "basic_auth_users:\n" + users);
  return "web_config_file: " + svc.dir.Join("web.yml") + "\n" + testing::QuickScanYaml();
}

// A request on a connection of its own from `source` (a loopback address),
// with an Authorization header unless `authorization` is empty.
HttpResponse Ask(int port, const std::string& target, const std::string& authorization,
                 const char* source = nullptr) {
  Client c(port, source);
  if (!c.connected()) return {};
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
  if (!c.Send(request + "\r\n")) return {};
  return c.ReadResponse(false, seconds(60));
}

// Clients that send requests one after another, each on a fresh connection,
// until destroyed; they count the statuses they get.
class Crowd final {
 public:
  Crowd(int clients, std::function<HttpResponse(int client)> ask) {
    for (int i = 0; i < clients; ++i) {
      threads_.emplace_back([this, i, ask] {
        while (!stop_.load()) {
          HttpResponse r = ask(i);
          std::lock_guard lock(mu_);
          ++statuses_[r.status];
          if (r.status == 429 && r.Header("retry-after") != "1") ++without_retry_after_;
        }
      });
    }
  }
  ~Crowd() { Stop(); }
  void Stop() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  int Count(int status) {
    std::lock_guard lock(mu_);
    return statuses_[status];
  }
  int Total() {
    std::lock_guard lock(mu_);
    int total = 0;
    for (const auto& [status, n] : statuses_) total += n;
    return total;
  }
  // "401: 12, 429: 3"
  std::string Describe() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [status, n] : statuses_) {
      out += (out.empty() ? "" : ", ") + std::to_string(status) + ": " + std::to_string(n);
    }
    return out;
  }
  int without_retry_after() {
    std::lock_guard lock(mu_);
    return without_retry_after_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<int, int> statuses_;  // guarded by mu_
  int without_retry_after_ = 0;  // guarded by mu_
  std::vector<std::thread> threads_;
};

// Back where it was before the attack (`base`, taken after a first check
// and scrape), waiting for it: the threads that hash passwords end after a
// quiet spell. Of the handler threads, up to four stay idle for the next
// scrapes (one is in `base`), as many as scrapes ever overlapped: a scraper
// may send its next request before the thread that answered is counted idle.
void ExpectSettled(pid_t pid, const Usage& base) {
  Usage allowed = base;
  allowed.threads = base.threads - base.checks + 3;
  Usage now;
  testing::PollUntil(
      [&] {
        now = Measure(pid);
        return now.checks == 0 && Settled(now, allowed);
      },
      seconds(30), milliseconds(50));
  EXPECT_EQ(now.checks, 0) << "password threads left";
  EXPECT_TRUE(Settled(now, allowed))
      << "allowed: " << Describe(allowed) << "; now: " << Describe(now);
}

// Wrong passwords are hashed on threads of their own: four clients sending
// them without pause leave a scraper with a remembered password its scrapes
// and everyone their 401 at once. Twenty-four from one address fill the
// queue: some of theirs get 429, while the checks of another address are
// still answered.
TEST(AttackTest, PasswordFloodLeavesScrapesAlone) {
  testing::ServiceConfig svc;
  const std::string good = testing::BasicHeader("prom:right");
  auto service = StartService(svc, {},
                              AuthYaml(svc, "  prom: " + testing::BcryptHash("right", 10) + "\n") +
                                  "  self_metrics: true\n");
  const int port = svc.port;
  ASSERT_EQ(Ask(port, "/healthz", "").status, 401);
  ASSERT_EQ(Ask(port, "/metrics", good).status, 200);  // remembered from now on
  const Usage base = Measure(service->pid());

  {
    Crowd wrong(4, [port](int i) {
      return Ask(port, "/healthz", testing::BasicHeader("prom:wrong" + std::to_string(i)));
    });
    ASSERT_TRUE(testing::PollUntil([&] { return wrong.Count(401) >= 8; }, seconds(120)))
        << wrong.Describe();
    int scrapes = 0;
    for (int i = 0; i < 20; ++i) {
      HttpResponse r = Ask(port, "/metrics", good);
      EXPECT_EQ(r.status, 200) << r.raw.substr(0, 300);
      scrapes += r.status == 200;
      auto before = steady_clock::now();
      EXPECT_EQ(Ask(port, "/healthz", "").status, 401) << "no credentials: refused at once";
      ExpectPrompt(std::chrono::duration_cast<milliseconds>(steady_clock::now() - before));
    }
    wrong.Stop();
    EXPECT_EQ(wrong.Count(401), wrong.Total())
        << "four clients never fill the queue: " << wrong.Describe();
    std::cout << "[ attack   ] 4 clients of wrong passwords: " << wrong.Describe() << "; "
              << scrapes << " of 20 scrapes answered\n";
  }

  {
    Crowd wrong(24, [port](int i) {
      return Ask(port, "/healthz", testing::BasicHeader("prom:wrong" + std::to_string(i)));
    });
    EXPECT_TRUE(testing::PollUntil([&] { return wrong.Count(429) > 0; }, seconds(120)))
        << wrong.Describe();
    for (int i = 0; i < 3; ++i) {
      HttpResponse other = Ask(port, "/healthz", testing::BasicHeader("prom:other"), "127.0.0.2");
      EXPECT_EQ(other.status, 401) << "another address is not crowded out: " << other.raw;
      EXPECT_EQ(Ask(port, "/metrics", good).status, 200);
    }
    wrong.Stop();
    EXPECT_EQ(wrong.Count(401) + wrong.Count(429), wrong.Total()) << wrong.Describe();
    EXPECT_EQ(wrong.without_retry_after(), 0);
    // Every 429 of the check pool is counted under its reason.
    HttpResponse scrape = Ask(port, "/metrics", good);
    EXPECT_NE(scrape.body.find("spacetally_requests_refused_total{reason=\"auth_busy\"} " +
                               std::to_string(wrong.Count(429)) + "\n"),
              std::string::npos)
        << wrong.Describe() << "\n"
        << scrape.body.substr(0, 4000);
    std::cout << "[ attack   ] 24 clients of wrong passwords from one address: " << wrong.Describe()
              << "\n";
  }

  ASSERT_FALSE(service->Exited()) << service->Stderr();
  EXPECT_EQ(Ask(port, "/healthz", good).status, 200);
  ExpectSettled(service->pid(), base);
  EXPECT_EQ(svc.Log().find("bcrypt costs"), std::string::npos) << "one user, one cost";
}

// Service CPU time, in clock ticks: what the bcrypt runs of a series of
// refusals cost, whatever else the machine is doing.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  // utime and stime are the 14th and 15th fields; the 3rd is the first here.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  return ticks;
}

// An unknown user is checked against the costliest user's hash, so it costs
// what that user's wrong password costs, not what a fixed cost does; the
// amount of hashing is measured as the service's CPU time, which a loaded
// machine stretches far less than wall time. The costs differ, and the log
// says so once.
TEST(AttackTest, UnknownUserCostsWhatAWrongPasswordDoes) {
  testing::ServiceConfig svc;
  auto service =
      StartService(svc, {},
                   AuthYaml(svc, "  light: " + testing::BcryptHash("l", 8) +
                                     "\n  heavy: " + testing::BcryptHash("h", 12) + "\n"));
  const int port = svc.port;
  EXPECT_TRUE(svc.WaitForLog("basic_auth_users: the bcrypt costs of the users differ (8, 12)"))
      << svc.Log();
  auto cost = [&](const std::string& credentials, std::vector<long>* wall) {
    long before = CpuTicks(service->pid());
    for (int i = 0; i < 4; ++i) {
      auto t0 = steady_clock::now();
      EXPECT_EQ(Ask(port, "/healthz", testing::BasicHeader(credentials)).status, 401);
      wall->push_back(std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count());
    }
    return CpuTicks(service->pid()) - before;
  };
  std::vector<long> wall_unknown, wall_light, wall_heavy;
  const long unknown = cost("mallory:x", &wall_unknown);
  const long heavy = cost("heavy:x", &wall_heavy);
  const long light = cost("light:x", &wall_light);
  auto median = [](std::vector<long> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::cout << "[ attack   ] CPU ticks of 4 refusals: unknown user " << unknown << ", cost-12 user "
            << heavy << ", cost-8 user " << light << "; median ms: " << median(wall_unknown) << ", "
            << median(wall_heavy) << ", " << median(wall_light) << "\n";
  EXPECT_GT(heavy, 4 * light) << "the measure tells the costs apart (16 times the work)";
  EXPECT_GT(unknown * 2, heavy) << "an unknown user cost less than the costliest user";
  EXPECT_LT(unknown, heavy * 2) << "an unknown user cost more than the costliest user";
  ASSERT_FALSE(service->Exited()) << service->Stderr();
  std::string log = svc.Log();
  size_t first = log.find("bcrypt costs");
  EXPECT_EQ(log.find("bcrypt costs", first + 1), std::string::npos) << "logged once";
}

// Requests refused before any password is hashed: credentials holding a NUL
// byte (bcrypt would read the password only up to it, so "right\0junk"
// would pass) and a Host that is not one host.
TEST(AttackTest, NulCredentialsAndListsOfHostsAreRefused) {
  testing::ServiceConfig svc;
  auto service =
      StartService(svc, {}, AuthYaml(svc, "  prom: " + testing::BcryptHash("right", 4) + "\n"));
  const int port = svc.port;
  const std::string good = testing::BasicHeader("prom:right");
  ASSERT_EQ(Ask(port, "/healthz", "").status, 401);
  ASSERT_EQ(Ask(port, "/healthz", good).status, 200);  // remembered: "right" is cut nowhere
  const Usage base = Measure(service->pid());
  const std::string with_auth = "Authorization: " + good + "\r\n";
  struct Case {
    std::string request;
    int status;
    const char* why;
  };
  const Case cases[] = {
      {Header("Authorization: " + testing::BasicHeader(std::string("prom:right\0junk", 15)) +
              "\r\n"),
       401, "a NUL after the password"},
      {Header("Authorization: " + testing::BasicHeader(std::string("prom\0x:right", 12)) + "\r\n"),
       401, "a NUL in the user name"},
      {"GET /healthz HTTP/1.1\r\nHost: a, b\r\n" + with_auth + "\r\n", 400, "two hosts"},
      {"GET /healthz HTTP/1.1\r\nHost: a,b\r\n" + with_auth + "\r\n", 400, "two hosts, no space"},
      {"GET /healthz HTTP/1.1\r\nHost: a b\r\n" + with_auth + "\r\n", 400, "a space"},
      {"GET /healthz HTTP/1.1\r\nHost: u@a\r\n" + with_auth + "\r\n", 400, "user information"},
      {"GET /healthz HTTP/1.1\r\nHost: [::1]:80\r\n" + with_auth + "\r\n", 200, "an IPv6 host"},
      {"GET /healthz HTTP/1.1\r\nHost: a:80\r\n" + with_auth + "\r\n", 200, "a host and port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Client client(port);
    ASSERT_TRUE(client.Send(c.request));
    HttpResponse r = client.ReadResponse(false, seconds(20));
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.status == 401) {
      EXPECT_EQ(r.Header("www-authenticate"), "Basic");
    }
    ASSERT_FALSE(service->Exited()) << service->Stderr();
    EXPECT_EQ(Ask(port, "/healthz", good).status, 200);
  }
  ExpectSettled(service->pid(), base);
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
                   bool scraped = false, long more_kib = 0) {
  if (scraped) base.threads += kIdleHandlerThreads;
  base.rss_kib += more_kib;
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
  // Once what they sent is read, the next is answered at once.
  const milliseconds then = Healthz(svc.port);
  ExpectPrompt(then);
  const long peak = PeakKib(service->pid());
  std::cout << "[ attack   ] 1,500 unfinished 1 MB headers: peak " << peak / 1024 << " MiB, idle "
            << base.rss_kib / 1024 << " MiB, /healthz in " << took.count() << " ms, then in "
            << then.count() << " ms, " << refused_early << " refused while sending\n";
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

// A service on `tree` (see StartOnTree), answering and warmed by a first
// scrape (the scan's threads start with it); what the tree's samples must
// be and the service's usage once warm.
struct WarmOnTree {
  std::unique_ptr<Process> service;
  std::map<std::string, double> want;
  Usage base;
};

WarmOnTree StartWarmOnTree(testing::ServiceConfig& svc, const std::string& tree,
                           const std::string& scan_yaml, const std::string& prefix) {
  WarmOnTree w{StartOnTree(svc, tree, scan_yaml, prefix), ExpectedMnt(tree), {}};
  ExpectPrompt(Healthz(svc.port));
  EXPECT_EQ(testing::Http(svc.port, "GET", "/metrics", {}, seconds(120)).status, 200);
  w.base = Measure(w.service->pid());
  return w;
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
  const auto [service, want, base] =
      StartWarmOnTree(svc, dir.path(), "", "prlimit --nofile=1024:1024");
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
  const auto [service, want, base] =
      StartWarmOnTree(svc, dir.path(), "  share_inflight: true\n  self_metrics: true\n", "");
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

// Readers that never read a response of several MB hold no handler thread
// (the I/O threads write it), and their connections only until the write
// time limit: scrapes are answered meanwhile and everything comes back.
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
  // The handler threads gathered several of these answers at once, each in
  // its own heap, and what those heaps keep in fragments came to nearly two
  // answers on a loaded machine. The six answers still held would exceed
  // that allowance: six answers of over 5 MB are more than 16 MiB and two.
  const long answer_kib = static_cast<long>(first.body.size() / 1024);
  ExpectSettled(*service, base, "after readers that never read", true, 2 * answer_kib);
}

// A tree whose answer is several MB: `files` files with long names in
// directories of a thousand below /mnt, reported one by one through a
// `deeper` rule.
void LargeAnswerTree(const testing::TempDir& dir, int files) {
  const std::string pad(200, 'n');
  for (int i = 0; i < files; ++i) {
    const std::string sub = dir.Join("d" + std::to_string(i / 1000));
    std::filesystem::create_directories(sub);
    std::ofstream(sub + "/" + pad + std::to_string(i));
  }
}

const std::string kDeeperMnt = "  max_series: 100000\n  deeper:\n    - {path: /mnt, depth: 3}\n";

// Clients that ask for a large answer with a small receive buffer and never
// read it.
std::vector<std::unique_ptr<Client>> NonReaders(int port, int n) {
  std::vector<std::unique_ptr<Client>> stuck;
  for (int i = 0; i < n; ++i) {
    stuck.push_back(std::make_unique<Client>(port));
    int small = 4096;
    EXPECT_EQ(::setsockopt(stuck.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    EXPECT_TRUE(stuck.back()->Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  return stuck;
}

// The service on a tree whose answer is large (a deeper rule over `files`
// files), kept by a background scan and shared: what the two tests of
// shared answers below start from.
struct LargeAnswerService {
  testing::TempDir dir;
  testing::ServiceConfig svc;
  std::unique_ptr<Process> service;
  explicit LargeAnswerService(int files = 12000) {
    LargeAnswerTree(dir, files);
    service = StartOnTree(svc, dir.path(),
                          "  share_inflight: true\n  refresh_every: 30m\n" + kDeeperMnt, "");
  }
};

// Answers are written by the I/O threads from one shared buffer: with the
// answer kept by a background scan, 8 clients that never read hold no
// handler thread, and a scraper behind them is answered at once, long before
// the write limit (60 s) would have freed a thread; a scraper that gave up
// while waiting is sent nothing, and the service keeps serving.
TEST(AttackTest, NonReadersLeaveMetricsToOthers) {
  if (!PrivateMounts()) GTEST_SKIP() << "needs root and a private mount namespace";
  LargeAnswerService large;
  testing::ServiceConfig& svc = large.svc;
  const HttpResponse first = testing::Http(svc.port, "GET", "/metrics", {}, seconds(120));
  ASSERT_EQ(first.status, 200);
  ASSERT_GT(first.body.size(), size_t{2} << 20);
  {
    auto stuck = NonReaders(svc.port, 8);
    ExpectPrompt(Healthz(svc.port));
    for (int i = 0; i < 3; ++i) {
      auto start = steady_clock::now();
      HttpResponse r = testing::Http(svc.port, "GET", "/metrics", {}, seconds(120));
      const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
      ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
      EXPECT_EQ(r.body, first.body);
      EXPECT_LT(took, seconds(30))
          << "a scrape behind 8 non-readers took " << took.count() << " ms";
      std::cout << "[ attack   ] behind 8 readers that never read: a scrape took " << took.count()
                << " ms\n";
    }
  }
  EXPECT_EQ(svc.Log().find("panic"), std::string::npos) << svc.Log();
}

// 8 clients reading one large answer at once share its bytes, and the
// kept samples it is encoded from are read where they lie: the service's
// peak above its idle size is one answer and a fifth, not eight answers,
// nor one and the gather's copy of its samples (about twice the answer).
TEST(AttackTest, ConcurrentReadersShareOneAnswer) {
  if (!PrivateMounts()) GTEST_SKIP() << "needs root and a private mount namespace";
  // About 8 MB: large enough that a copy of its samples would stand out
  // from the slack.
  LargeAnswerService large(30000);
  testing::ServiceConfig& svc = large.svc;
  std::unique_ptr<Process>& service = large.service;
  const HttpResponse first = testing::Http(svc.port, "GET", "/metrics", {}, seconds(120));
  ASSERT_EQ(first.status, 200);
  const long answer_kib = static_cast<long>(first.raw.size() / 1024);
  const long idle_kib = Measure(service->pid()).rss_kib;
  // The peak starts again from here.
  std::ofstream("/proc/" + std::to_string(service->pid()) + "/clear_refs") << "5";
  std::vector<std::future<HttpResponse>> readers;
  for (int i = 0; i < 8; ++i) {
    readers.push_back(std::async(std::launch::async, [&] {
      return testing::Http(svc.port, "GET", "/metrics", {}, seconds(120));
    }));
  }
  for (auto& f : readers) {
    HttpResponse r = f.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, first.body);
  }
  const long peak_kib = PeakKib(service->pid()) - idle_kib;
  std::cout << "[ attack   ] 8 readers of a " << answer_kib << " KiB answer: peak " << peak_kib
            << " KiB above idle\n";
  // One answer, a fifth more for the gather's places of the samples and
  // the pieces the readers are sent, and a MiB of allocator slack.
  if (kCheckMemory) {
    EXPECT_LT(peak_kib, answer_kib * 6 / 5 + 1024);
  }
}

// With share_inflight, answers are scanned for the scrapes that wait; each
// answer's samples are freed once its last scrape has been answered, and
// their memory goes back as it does without share_inflight, after the
// first scrape and every one after it (they once stayed at the top of a
// scan thread's heap, where trimming did not reach).
TEST(AttackTest, SharedScansGiveMemoryBack) {
  if (!PrivateMounts()) GTEST_SKIP() << "needs root and a private mount namespace";
  testing::TempDir dir;
  LargeAnswerTree(dir, 30000);
  testing::ServiceConfig svc;
  auto service = StartOnTree(svc, dir.path(), "  share_inflight: true\n" + kDeeperMnt, "");
  ExpectPrompt(Healthz(svc.port));
  const long base_kib = Measure(service->pid()).rss_kib;
  for (int scrape = 1; scrape <= 4; ++scrape) {
    const HttpResponse r = testing::Http(svc.port, "GET", "/metrics", {}, seconds(120));
    ASSERT_EQ(r.status, 200);
    if (!kCheckMemory) continue;
    // The samples of an answer alone take more than the answer: half of it
    // is room for allocator slack, far below what they would keep.
    const long bound_kib = base_kib + static_cast<long>(r.body.size() / 1024) / 2;
    long now_kib = 0;
    testing::PollUntil(
        [&] {
          now_kib = Measure(service->pid()).rss_kib;
          return now_kib <= bound_kib;
        },
        seconds(60), milliseconds(100));
    EXPECT_LE(now_kib, bound_kib) << "after scrape " << scrape << ": " << now_kib
                                  << " KiB resident, " << base_kib << " KiB before the first";
    std::cout << "[ attack   ] after shared scan " << scrape << ": " << now_kib << " KiB resident, "
              << base_kib << " KiB before\n";
  }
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
