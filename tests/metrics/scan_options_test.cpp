// The "scan" section as scrapers see it: the collector served through a
// metrics registry over loopback HTTP, scanning a tree made for each test.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analyze/analyzer.h"
#include "config/config.h"
#include "exporter/registry.h"
#include "log_capture.h"
#include "loopback_server.h"
#include "metrics/disk_usage.h"
#include "prom/registry.h"
#include "support.h"

namespace spacetally::metrics {
namespace {

using namespace std::chrono_literals;
using spacetally::testing::HttpResponse;
using spacetally::testing::PollUntil;
using spacetally::testing::TempDir;

constexpr char kTimeout[] = "X-Prometheus-Scrape-Timeout-Seconds: ";

// A tree small enough that every usage is written as a plain integer.
void MakeTree(const TempDir& dir) {
  dir.WriteFile("a/one", std::string(10000, 'x'));
  dir.WriteFile("a/keep/file", std::string(3000, 'y'));
  dir.WriteFile("a/skip/file", std::string(20000, 'z'));
  dir.WriteFile("b/chain/c1/c2/c3/c4/file", "w");
  dir.WriteFile("top-file", std::string(5000, 'v'));
}
constexpr int kSubdirectories = 10;  // below the root of MakeTree

// Usage by the service's rules, by an independent walk: 4096 per directory,
// allocated blocks x 512 per other entry (the tree has no hard links).
int64_t Usage(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return st.st_blocks * 512;
  int64_t total = 4096;
  std::string out;
  spacetally::testing::RunCommand("ls -A '" + path + "'", &out);
  std::istringstream names(out);
  for (std::string name; std::getline(names, name);) total += Usage(path + "/" + name);
  return total;
}

// The whole text body the service must give for `root` with `skipped`
// directories left out, built without any of its code.
std::string ExpectedBody(const std::string& root, const std::set<std::string>& skipped = {}) {
  std::map<std::string, int64_t> l1, l2;
  std::string out;
  spacetally::testing::RunCommand("cd '" + root + "' && find . -mindepth 1 -maxdepth 2", &out);
  std::istringstream names(out);
  for (std::string rel; std::getline(names, rel);) {
    std::string path = root + rel.substr(1);
    bool skip = false;
    for (const std::string& s : skipped) skip = skip || path == s || path.starts_with(s + "/");
    if (skip) continue;
    int64_t usage = Usage(path);
    for (const std::string& s : skipped) {
      if (s.starts_with(path + "/")) usage -= Usage(s);
    }
    (rel.find('/', 2) == std::string::npos ? l1 : l2)[path] = usage;
  }
  std::string body =
      "# HELP disk_usage_node_disk_usage_bytes Disk usage of the directory/file\n"
      "# TYPE disk_usage_node_disk_usage_bytes gauge\n";
  for (const auto& [path, v] : l2) {
    body += "disk_usage_node_disk_usage_bytes{path=\"" + path + "\"} " + std::to_string(v) + "\n";
  }
  body +=
      "# HELP disk_usage_node_disk_usage_level_1_bytes Disk usage of the directory/file level 1\n"
      "# TYPE disk_usage_node_disk_usage_level_1_bytes gauge\n";
  for (const auto& [path, v] : l1) {
    body += "disk_usage_node_disk_usage_level_1_bytes{path=\"" + path + "\"} " + std::to_string(v) +
            "\n";
  }
  return body;
}

// The disk usage families of a body, without the exporter's own.
std::string DiskPart(const std::string& body) {
  std::string out;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("disk_usage_") != std::string::npos) out += line + "\n";
  }
  return out;
}

// A body without what changes from one scrape to the next whatever the
// answer: the age of the answer and the process families.
std::string Stable(const std::string& body) {
  std::string out;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("process_") || line.starts_with("spacetally_answer_age_seconds "))
      continue;
    out += line + "\n";
  }
  return out;
}

// The value of a series written as it appears before its value; NaN when
// absent.
double Value(const std::string& body, const std::string& name) {
  size_t pos = body.find("\n" + name + " ");
  if (pos == std::string::npos) return std::nan("");
  return std::strtod(body.c_str() + pos + name.size() + 2, nullptr);
}

// Every subdirectory scan of a Service given OnScan() waits there until
// `release` says so (or a minute passes, so a broken test fails instead of
// hanging). Must outlive every scan: declare it before the service.
class HoldScans final {
 public:
  explicit HoldScans(std::function<bool()> release) : release_(std::move(release)) {}
  std::function<void()> OnScan() {
    return [this] {
      calls_.fetch_add(1);
      PollUntil(release_, 60s, 2ms);
    };
  }
  int calls() const { return calls_.load(); }

 private:
  const std::function<bool()> release_;
  std::atomic<int> calls_{0};
};

// The collector for `root`, in a program registry joined to a metrics
// registry, served on a loopback port: the road of a scrape in the service.
class Service final {
 public:
  Service(const std::string& root, std::optional<config::ScanConfig> scan,
          std::function<void()> on_scan = {})
      : collector_(std::make_shared<DiskUsageExporter>(
            root,
            analyze::AnalyzerOptions{.keep_depth = std::nullopt, .on_scan = std::move(on_scan)})) {
    if (scan) {
      EXPECT_FALSE(config::ValidateScanConfig(*scan));
      collector_->ConfigureScans(*scan, [this] { return rate_limited.load(); });
    }
    auto list = exporter::NewRegistry();
    list->Register(collector_);
    EXPECT_FALSE(registry_.Register(list));
    // Room for every concurrent scrape of the tests below: beyond its handler
    // threads the server answers 503 instead of queueing.
    server_ = std::make_unique<spacetally::testing::LoopbackServer>(
        prom::HandlerFor(registry_, {}), http::ServerOptions{.handler_threads = 16});
  }
  HttpResponse Scrape(const std::vector<std::string>& headers = {}) {
    return spacetally::testing::Http(server_->port(), "GET", "/metrics", headers, 120s);
  }
  DiskUsageExporter& collector() { return *collector_; }

  std::atomic<uint64_t> rate_limited{0};

 private:
  std::shared_ptr<DiskUsageExporter> collector_;
  prom::Registry registry_;
  std::unique_ptr<spacetally::testing::LoopbackServer> server_;  // stopped first
};

config::ScanConfig Config(bool share, std::chrono::nanoseconds cache_for,
                          std::chrono::nanoseconds refresh_every, bool honor) {
  config::ScanConfig c;
  c.share_inflight = share;
  c.cache_for = cache_for.count();
  c.refresh_every = refresh_every.count();
  c.honor_scrape_timeout = honor;
  c.self_metrics = true;
  return c;
}

TEST(ScanOptionsTest, WithoutTheSectionEveryByteIsAsBefore) {
  TempDir dir;
  MakeTree(dir);
  Service plain(dir.path(), std::nullopt);
  Service defaults(dir.path(), config::ScanConfig{});
  HttpResponse a = plain.Scrape();
  HttpResponse b = defaults.Scrape();
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body, ExpectedBody(dir.path()));
  EXPECT_EQ(b.status, a.status);
  EXPECT_EQ(b.body, a.body);
  a.headers.erase("date");
  b.headers.erase("date");
  EXPECT_EQ(b.headers, a.headers);
}

TEST(ScanOptionsTest, ConcurrentScrapesByOptions) {
  const struct Case {
    const char* name;
    config::ScanConfig scan;
    double started_by_eight;  // scans the eight concurrent scrapes cost
    double started_by_ninth;  // after one more scrape
  } cases[] = {
      {"sharing", Config(true, 0s, 0s, false), 1, 2},
      {"each its own scan", Config(false, 0s, 0s, false), 8, 9},
      {"sharing, answers kept", Config(true, 1h, 0s, false), 1, 1},
      {"background scans only", Config(false, 0s, 1h, false), 1, 1},
      {"sharing, timeouts honoured", Config(true, 0s, 0s, true), 1, 2},
  };
  TempDir dir;
  MakeTree(dir);
  const std::string want = ExpectedBody(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scans wait until all eight scrapes wait for a scan, then run freely.
    std::atomic<ScanScheduler*> scheduler{nullptr};
    std::atomic<bool> all_waiting{false};
    HoldScans hold([&] {
      ScanScheduler* s = scheduler.load();
      if (s != nullptr && s->waiting() >= 8) all_waiting = true;
      return all_waiting.load();
    });
    Service service(dir.path(), c.scan, hold.OnScan());
    service.rate_limited = 3;
    scheduler = service.collector().scheduler();
    ASSERT_NE(scheduler.load(), nullptr);

    std::vector<std::future<HttpResponse>> scrapes;
    for (int i = 0; i < 8; ++i) {
      scrapes.push_back(std::async(std::launch::async,
                                   [&] { return service.Scrape({std::string(kTimeout) + "60"}); }));
    }
    std::set<std::string> stable;
    double started = 0;
    for (auto& f : scrapes) {
      HttpResponse r = f.get();
      ASSERT_EQ(r.status, 200) << r.raw;
      EXPECT_EQ(DiskPart(r.body), want);
      started = std::max(started, Value(r.body, "spacetally_scans_started_total"));
      stable.insert(Stable(r.body));
      EXPECT_EQ(Value(r.body, "spacetally_scrapes_rate_limited_total"), 3);
    }
    EXPECT_EQ(started, c.started_by_eight);
    if (c.started_by_eight == 1) {
      EXPECT_EQ(stable.size(), 1u) << "one scan, one answer";
    }

    HttpResponse ninth = service.Scrape();
    ASSERT_EQ(ninth.status, 200);
    EXPECT_EQ(DiskPart(ninth.body), want);
    EXPECT_EQ(Value(ninth.body, "spacetally_scans_started_total"), c.started_by_ninth);
    EXPECT_EQ(Value(ninth.body, "spacetally_scans_completed_total"), c.started_by_ninth);
    EXPECT_EQ(Value(ninth.body, "spacetally_scans_failed_total"), 0);
    EXPECT_EQ(Value(ninth.body, "spacetally_last_scan_success"), 1);
    EXPECT_EQ(Value(ninth.body, "spacetally_scan_unreadable_directories"), 0);
    EXPECT_EQ(Value(ninth.body, "spacetally_scan_entries"), 14);  // every entry below the root
    for (const char* family :
         {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
          "process_max_fds", "process_start_time_seconds"}) {
      EXPECT_GT(Value(ninth.body, family), 0) << family;
    }
  }
}

TEST(ScanOptionsTest, KeptAnswerCarriesItsAgeAndOutlivesAFailedScan) {
  TempDir dir;
  dir.WriteFile("root/x/file", std::string(3000, 'x'));
  const std::string root = dir.Join("root");
  {
    Service service(root, Config(false, 1h, 0s, false));
    HttpResponse first = service.Scrape();
    ASSERT_EQ(first.status, 200);
    std::this_thread::sleep_for(1100ms);
    HttpResponse kept = service.Scrape();
    EXPECT_EQ(Stable(kept.body), Stable(first.body));
    EXPECT_EQ(Value(kept.body, "spacetally_scans_started_total"), 1);
    EXPECT_GE(Value(kept.body, "spacetally_answer_age_seconds"), 1.1);
  }
  {
    // Answers expire at once, and the next scan fails: the root is gone.
    Service service(root, Config(false, 1ns, 0s, false));
    HttpResponse good = service.Scrape();
    ASSERT_EQ(good.status, 200);
    ASSERT_EQ(::rename(root.c_str(), dir.Join("moved").c_str()), 0);
    HttpResponse after = service.Scrape();
    ASSERT_EQ(after.status, 200);
    EXPECT_EQ(DiskPart(after.body), DiskPart(good.body)) << "the good answer stays";
    EXPECT_EQ(Value(after.body, "spacetally_scans_started_total"), 2);
    EXPECT_EQ(Value(after.body, "spacetally_scans_failed_total"), 1);
    EXPECT_EQ(Value(after.body, "spacetally_last_scan_success"), 0);
    EXPECT_GT(Value(after.body, "spacetally_answer_age_seconds"), 0);
  }
}

TEST(ScanOptionsTest, TimedOutScrapeStopsItsScan) {
  TempDir dir;
  MakeTree(dir);
  std::atomic<bool> released{false};
  HoldScans hold([&] { return released.load(); });
  spacetally::testing::LogCapture log;
  {
    Service service(dir.path(), Config(false, 0s, 0s, true), hold.OnScan());
    HttpResponse r = service.Scrape({std::string(kTimeout) + "0.3"});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "scan stopped: the scrape timed out\n");
    released = true;
    PollUntil([&] { return service.collector().scheduler()->counts().failed > 0; }, 30s);
    HttpResponse next = service.Scrape();
    ASSERT_EQ(next.status, 200);
    EXPECT_EQ(Value(next.body, "spacetally_scans_started_total"), 2);
    EXPECT_EQ(Value(next.body, "spacetally_scans_completed_total"), 1);
    EXPECT_EQ(Value(next.body, "spacetally_scans_failed_total"), 1);
    // The stopped scan listed nothing past the directories it held.
    EXPECT_LT(hold.calls(), 2 * kSubdirectories);
  }
  const std::string line = "scan stopped: every scrape waiting for it has given up";
  size_t first = log.text().find(line);
  EXPECT_NE(first, std::string::npos) << log.text();
  EXPECT_EQ(log.text().find(line, first + 1), std::string::npos) << "logged once";
}

TEST(ScanOptionsTest, ScanOthersWaitForIsNotStopped) {
  TempDir dir;
  MakeTree(dir);
  std::atomic<ScanScheduler*> scheduler{nullptr};
  std::atomic<bool> gave_up{false};
  HoldScans hold([&] { return gave_up.load(); });
  Service service(dir.path(), Config(true, 0s, 0s, true), hold.OnScan());
  scheduler = service.collector().scheduler();
  auto patient = std::async(std::launch::async, [&] { return service.Scrape(); });
  ASSERT_TRUE(PollUntil([&] { return scheduler.load()->waiting() >= 1; }, 60s, 1ms));
  HttpResponse hasty = service.Scrape({std::string(kTimeout) + "0.2"});
  gave_up = true;
  EXPECT_EQ(hasty.status, 503);
  HttpResponse r = patient.get();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(DiskPart(r.body), ExpectedBody(dir.path()));
  EXPECT_EQ(Value(r.body, "spacetally_scans_failed_total"), 0);
}

TEST(ScanOptionsTest, ExcludedDirectoriesAreLeftOut) {
  TempDir dir;
  MakeTree(dir);
  config::ScanConfig scan;
  // Written untidily on purpose: entries are cleaned before use.
  scan.exclude = {dir.Join("a//skip/"), dir.Join("b")};
  Service service(dir.path(), scan);
  HttpResponse r = service.Scrape();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, ExpectedBody(dir.path(), {dir.Join("a/skip"), dir.Join("b")}));
  EXPECT_EQ(r.body.find("/b\""), std::string::npos);
}

// Mounting needs a private mount namespace so nothing leaks to the host: the
// test runs itself again under unshare(1) and does the work there.
TEST(ScanOptionsTest, OneFilesystemLeavesOutAMountedTmpfs) {
  if (std::getenv("SPACETALLY_PRIVATE_MOUNTS") == nullptr) {
    std::string out;
    if (spacetally::testing::RunCommand("unshare -m --propagation private true", &out) != 0) {
      GTEST_SKIP() << "no private mount namespace here: " << out;
    }
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    int rc = spacetally::testing::RunCommand(
        "SPACETALLY_PRIVATE_MOUNTS=1 unshare -m --propagation private '" + std::string(self) +
            "' --gtest_filter=ScanOptionsTest.OneFilesystemLeavesOutAMountedTmpfs",
        &out);
    if (out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << out;
    EXPECT_EQ(rc, 0) << out;
    return;
  }
  TempDir dir;
  MakeTree(dir);
  const std::string mnt = dir.Join("a/mnt");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  {
    FILE* f = std::fopen((mnt + "/big").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::string data(100000, 'm');
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  const std::string a_series =
      "disk_usage_node_disk_usage_level_1_bytes{path=\"" + dir.Join("a") + "\"}";
  const std::string mnt_line = "disk_usage_node_disk_usage_bytes{path=\"" + mnt + "\"} ";
  config::ScanConfig one;
  one.one_filesystem = true;
  HttpResponse across = Service(dir.path(), config::ScanConfig{}).Scrape();
  HttpResponse within = Service(dir.path(), one).Scrape();
  ASSERT_EQ(::umount(mnt.c_str()), 0);
  // Without the mounted content the tree is what MakeTree made plus an empty
  // directory, which is exactly the answer one_filesystem must give.
  EXPECT_EQ(within.body, ExpectedBody(dir.path()));
  EXPECT_NE(across.body, within.body);
  EXPECT_NE(across.body.find(mnt_line), std::string::npos);
  EXPECT_NE(within.body.find(mnt_line + "4096\n"), std::string::npos) << within.body;
  EXPECT_GT(Value(across.body, a_series), Value(within.body, a_series) + 90000);
}

}  // namespace
}  // namespace spacetally::metrics
