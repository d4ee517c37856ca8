// The "scan" section as scrapers see it: the collector served through a
// metrics registry over loopback HTTP, scanning a tree made for each test.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analyze/analyzer.h"
#include "config/config.h"
#include "exporter/registry.h"
#include "fault_os.h"
#include "log_capture.h"
#include "loopback_server.h"
#include "metrics/disk_usage.h"
#include "prom/registry.h"
#include "support.h"

namespace spacetally::metrics {
namespace {

using namespace std::chrono_literals;
using spacetally::testing::DiskPart;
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

analyze::AnalyzerOptions Watching(std::function<void()> on_scan, Os* os = nullptr) {
  analyze::AnalyzerOptions options;
  options.on_scan = std::move(on_scan);
  options.os = os;
  return options;
}

// The collector for `root`, in a program registry joined to a metrics
// registry, served on a loopback port: the road of a scrape in the service.
class Service final {
 public:
  Service(const std::string& root, std::optional<config::ScanConfig> scan,
          std::function<void()> on_scan = {}, Os* os = nullptr)
      : collector_(std::make_shared<DiskUsageExporter>(root, Watching(std::move(on_scan), os))) {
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
    // The answer ages on a clock the test moves, not by waiting.
    spacetally::testing::FaultOs os;
    Service service(root, Config(false, 1h, 0s, false), {}, &os);
    HttpResponse first = service.Scrape();
    ASSERT_EQ(first.status, 200);
    os.Advance(1100ms);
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

// ---- Optional families, deeper levels, owners, excludes ----

// The samples of a text body by series ("name{labels}"), without the
// exporter's own families but the one about dropped samples.
std::map<std::string, double> Samples(const std::string& body) {
  std::map<std::string, double> out;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return out;
}

// What the service must report for one entry, by its rules: usage with
// 4,096 bytes for every directory, apparent size with each directory at its
// own size (as `du --apparent-size` adds up), and entries, each
// multiply-linked inode counted once, at its first occurrence when files
// come before subdirectories and both go by name; the latest modification
// time of anything in it; allocated bytes by owner. A directory whose status
// cannot be read (its parent can be listed but not searched) counts as an
// entry with 4,096 bytes of usage and nothing else, and reports no apparent
// size or time of its own.
struct Expected {
  int64_t usage = 0;
  int64_t apparent = 0;
  int64_t entries = 0;
  int64_t mtime = 0;
  std::map<uint32_t, int64_t> owners;
  bool read = true;  // its own status was read

  void Add(const Expected& o) {
    usage += o.usage;
    apparent += o.apparent;
    entries += o.entries;
    mtime = std::max(mtime, o.mtime);
    for (const auto& [uid, bytes] : o.owners) owners[uid] += bytes;
  }
};

// An independent walk with lstat and readdir over a tree, recording every
// entry `reported` asks for with its level.
class Walk final {
 public:
  Walk(std::vector<std::string> patterns, std::vector<std::string> markers,
       std::function<bool(const std::string&, int)> reported)
      : patterns_(std::move(patterns)),
        markers_(std::move(markers)),
        reported_(std::move(reported)) {}

  void Run(const std::string& root) { Visit(root, 0, true); }
  const std::map<std::string, std::pair<int, Expected>>& entries() const { return entries_; }

 private:
  // The entry's names with the type the listing gives, or nullopt when it
  // cannot be listed.
  static std::optional<std::vector<std::pair<std::string, unsigned char>>> List(
      const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::nullopt;
    std::vector<std::pair<std::string, unsigned char>> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name, e->d_type);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  bool LeftOut(const std::string& name, const std::string& path, bool dir) const {
    for (const std::string& p : patterns_) {
      if (::fnmatch(p.c_str(), name.c_str(), FNM_PERIOD) == 0) return true;
    }
    if (!dir) return false;
    auto names = List(path);
    if (!names) return false;
    for (const std::string& m : markers_) {
      for (const auto& [n, type] : *names) {
        if (n == m) return true;
      }
    }
    return false;
  }

  // What the entry adds to its parent's totals. `stated`: its status can be
  // read; otherwise it is a directory known by its name alone.
  Expected Visit(const std::string& path, int level, bool stated) {
    struct stat st {};
    if (stated) {
      EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    }
    const bool dir = !stated || S_ISDIR(st.st_mode);
    Expected own;
    own.entries = 1;
    own.usage = dir ? 4096 : st.st_blocks * 512;
    own.apparent = st.st_size;
    own.mtime = st.st_mtim.tv_sec;
    own.read = stated;
    if (stated) own.owners[st.st_uid] = own.usage;
    Expected adds = own;
    if (!dir && st.st_nlink > 1 && !seen_.insert({st.st_dev, st.st_ino}).second) {
      adds.usage = adds.apparent = adds.entries = 0;
      adds.owners.clear();
    }
    if (dir) {
      // Files first, then subdirectories. An entry whose status cannot be
      // read is left out, unless the listing says it is a directory.
      std::vector<std::pair<std::string, bool>> files, dirs;
      for (const auto& [name, type] : List(path).value_or(decltype(List(path))::value_type{})) {
        struct stat cst {};
        const bool child_stated = ::lstat((path + "/" + name).c_str(), &cst) == 0;
        const bool sub = child_stated ? S_ISDIR(cst.st_mode) : type == DT_DIR;
        if (!child_stated && !sub) continue;
        if (LeftOut(name, path + "/" + name, sub)) continue;
        (sub ? dirs : files).emplace_back(name, child_stated);
      }
      for (const auto& [name, ok] : files) own.Add(Visit(path + "/" + name, level + 1, ok));
      for (const auto& [name, ok] : dirs) own.Add(Visit(path + "/" + name, level + 1, ok));
      adds = own;
    }
    if (level > 0 && reported_(path, level)) entries_[path] = {level, own};
    return adds;
  }

  const std::vector<std::string> patterns_;
  const std::vector<std::string> markers_;
  const std::function<bool(const std::string&, int)> reported_;
  std::set<std::pair<dev_t, ino_t>> seen_;
  std::map<std::string, std::pair<int, Expected>> entries_;
};

// The name of a family at `level`, as the service names them.
std::string Family(const std::string& stem, const std::string& unit, int level) {
  std::string name = "disk_usage_node_" + stem;
  if (level != 2) name += "_level_" + std::to_string(level);
  return unit.empty() ? name : name + "_" + unit;
}

std::string OwnerLabel(uint32_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

// Every sample the walk says the service must give, `top_owners` owners per
// entry of levels 1 and 2.
std::map<std::string, double> ExpectedSamples(const Walk& walk, size_t top_owners) {
  std::map<std::string, double> out;
  for (const auto& [path, entry] : walk.entries()) {
    const auto& [level, e] = entry;
    const std::string label = "{path=\"" + path + "\"}";
    out[Family("disk_usage", "bytes", level) + label] = static_cast<double>(e.usage);
    out[Family("entries", "", level) + label] = static_cast<double>(e.entries);
    if (e.read) {
      out[Family("apparent_size", "bytes", level) + label] = static_cast<double>(e.apparent);
      out[Family("latest_mtime", "seconds", level) + label] = static_cast<double>(e.mtime);
    }
    if (level > 2) continue;
    std::vector<std::pair<int64_t, uint32_t>> owners;
    for (const auto& [uid, bytes] : e.owners) owners.emplace_back(-bytes, uid);
    std::sort(owners.begin(), owners.end());
    if (owners.size() > top_owners) owners.resize(top_owners);
    for (const auto& [bytes, uid] : owners) {
      out["disk_usage_node_owner_bytes{owner=\"" + OwnerLabel(uid) + "\",path=\"" + path + "\"}"] =
          static_cast<double>(-bytes);
    }
  }
  return out;
}

void Chown(const std::string& path, uid_t uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, static_cast<gid_t>(-1)), 0) << path;
}

// The generated tree of the family checks, below `r`. Hard links cross
// levels only where the order of aggregation fixes which place counts them.
void MakeRichTree(const TempDir& t, const std::string& r) {
  auto write = [&](const std::string& rel, size_t bytes) {
    t.WriteFile(r + "/" + rel, std::string(bytes, 'x'));
  };
  auto link = [&](const std::string& from, const std::string& to) {
    ASSERT_EQ(::link(t.Join(r + "/" + from).c_str(), t.Join(r + "/" + to).c_str()), 0) << to;
  };
  write("linkA", 9000);
  write("a/f1", 7000);
  write("a/junk.tmp", 20000);  // left out by pattern
  write("a/b/c/bigowned", 30000);
  write("a/b/c/d/e/deep", 100);
  write("a/b/private/secret", 5000);  // unreadable below
  write("b/x/l1", 11000);
  write("b/x/y/nob", 20000);
  write("b/x/p/q/s/l3", 6000);
  write("b/x/node_modules/m", 40000);   // left out by pattern
  write("b/x/deepcache/.nobackup", 0);  // left out by marker
  write("b/x/deepcache/big", 50000);
  write("b/other/z/file", 300);
  write("c/cache/CACHEDIR.TAG", 10);  // left out by marker, at level 2
  write("c/cache/big", 60000);
  write("c/locked/file", 700);  // unreadable at level 2
  write(".hidden.tmp", 1234);   // a leading dot is not matched by "*"
  ASSERT_EQ(::mkdir(t.Join(r + "/b/x/empty").c_str(), 0755), 0);
  link("linkA", "a/b/c/linkA2");   // counted at level 1, not in a
  link("a/f1", "a/b/c/d/f1copy");  // counted in a's own files, not in a/b
  link("b/x/l1", "b/x/y/l2");      // twice in one folded subtree
  ASSERT_EQ(::mkdir(t.Join(r + "/b/x/p/q/t").c_str(), 0755), 0);
  link("b/x/p/q/s/l3", "b/x/p/q/t/l4");  // below one entry of the deepest level
  write("b/x/p/pair/one", 2500);
  link("b/x/p/pair/one", "b/x/p/pair/two");  // two names in one directory: one entry
  // Directories larger than a block: kept at level 2, and folded below level 4.
  for (const char* wide : {"c/wide", "a/b/c/d/wide"}) {
    for (int i = 0; i < 120; ++i) {
      write(std::string(wide) + "/" + std::string(40, 'n') + std::to_string(i), 0);
    }
  }
  // Listed but not searched (mode 0644, set by the caller): their
  // subdirectories are known by name alone, at a reported level and below it.
  write("a/b/listonly/f", 100);
  write("a/b/listonly/sub/inner", 100);
  write("c/listonly/f", 100);
  write("c/listonly/sub/inner", 100);
  // Sparse: 64 MiB apparent, one block written.
  {
    const std::string sparse = t.Join(r + "/a/sparse");
    int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "data", 4, 1 << 20), 4);
    ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
    ::close(fd);
  }
  ASSERT_EQ(::symlink("b", t.Join(r + "/a/todir").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent/target", t.Join(r + "/c/dangling").c_str()), 0);
  // A change ten years ahead.
  const std::string future = t.Join(r + "/b/x/y/future");
  t.WriteFile(r + "/b/x/y/future", "f");
  timespec times[2] = {{std::time(nullptr) + 10 * 365 * 86400, 0},
                       {std::time(nullptr) + 10 * 365 * 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, future.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  // Owners: root, a user without a name, and nobody.
  Chown(t.Join(r + "/a/b/c/bigowned"), 54321);
  Chown(t.Join(r + "/a/f1"), 65534);
  Chown(t.Join(r + "/b/x/y/nob"), 65534);
  Chown(t.Join(r + "/b"), 54321);
  Chown(t.Join(r + "/b/x/l1"), 54321);
}

// Every optional family on, two deeper rules and excludes of both kinds.
config::ScanConfig RichConfig(const std::string& root) {
  config::ScanConfig scan;
  scan.families = {"entries", "apparent_bytes", "latest_mtime"};
  scan.top_owners = 2;
  scan.deeper = {{root + "/a", 4}, {root + "/b/x", 4}};
  scan.exclude_patterns = {"*.tmp", "node_modules"};
  scan.exclude_if_present = {"CACHEDIR.TAG", ".nobackup"};
  return scan;
}

void CheckRichTree(const std::string& root) {
  const config::ScanConfig scan = RichConfig(root);
  HttpResponse r = Service(root, scan).Scrape();
  ASSERT_EQ(r.status, 200) << r.raw;
  std::map<std::string, double> got = Samples(r.body);
  EXPECT_EQ(got["spacetally_series_dropped"], 0) << "deeper brings the default bound";
  got.erase("spacetally_series_dropped");

  Walk walk(scan.exclude_patterns, scan.exclude_if_present,
            [&](const std::string& path, int level) {
              if (level <= 2) return true;
              for (const config::DeeperRule& rule : scan.deeper) {
                if (level <= rule.depth && (path == rule.path || path.starts_with(rule.path + "/")))
                  return true;
              }
              return false;
            });
  walk.Run(root);
  const std::map<std::string, double> want = ExpectedSamples(walk, 2);
  for (const auto& [series, value] : want) {
    auto it = got.find(series);
    if (it == got.end()) {
      ADD_FAILURE() << "missing " << series;
    } else {
      EXPECT_EQ(it->second, value) << series;
    }
  }
  for (const auto& [series, value] : got) {
    EXPECT_TRUE(want.contains(series)) << "unexpected " << series << " " << value;
  }
  // The tree is what it claims to be: the cases are all there.
  EXPECT_TRUE(
      want.contains(Family("disk_usage", "bytes", 4) + "{path=\"" + root + "/a/b/c/linkA2\"}"));
  EXPECT_FALSE(want.contains(Family("disk_usage", "bytes", 2) + "{path=\"" + root + "/c/cache\"}"));
  EXPECT_FALSE(
      want.contains(Family("disk_usage", "bytes", 3) + "{path=\"" + root + "/b/other/z\"}"));
  EXPECT_GT(want.at(Family("latest_mtime", "seconds", 1) + "{path=\"" + root + "/b\"}"),
            static_cast<double>(std::time(nullptr) + 365 * 86400));
  EXPECT_GT(want.at(Family("apparent_size", "bytes", 2) + "{path=\"" + root + "/a/sparse\"}"),
            50 * want.at(Family("disk_usage", "bytes", 2) + "{path=\"" + root + "/a/sparse\"}"));
  EXPECT_EQ(want.at(Family("entries", "", 4) + "{path=\"" + root + "/b/x/p/pair\"}"), 2);
  struct stat wide {};
  ASSERT_EQ(::lstat((root + "/c/wide").c_str(), &wide), 0);
  EXPECT_GT(wide.st_size, 4096) << "a directory's own size shows";
  EXPECT_EQ(want.at(Family("apparent_size", "bytes", 2) + "{path=\"" + root + "/c/wide\"}"),
            static_cast<double>(wide.st_size));
  const std::string unread = "{path=\"" + root + "/a/b/listonly/sub\"}";
  EXPECT_EQ(want.at(Family("disk_usage", "bytes", 4) + unread), 4096);
  EXPECT_FALSE(want.contains(Family("latest_mtime", "seconds", 4) + unread));
  EXPECT_FALSE(want.contains(Family("apparent_size", "bytes", 4) + unread));
}

// The child of FamiliesMatchAnIndependentWalk, without privileges, so that
// the unreadable directories are unreadable.
TEST(ScanOptionsUnprivilegedChild, DISABLED_RichTree) {
  const char* root = std::getenv("SPACETALLY_RICH_TREE");
  ASSERT_NE(root, nullptr);
  CheckRichTree(root);
}

TEST(ScanOptionsTest, FamiliesMatchAnIndependentWalk) {
  TempDir t;
  MakeRichTree(t, "root");
  const std::string root = t.Join("root");
  for (const char* dir : {"/a/b/private", "/c/locked"}) {
    ASSERT_EQ(::chmod((root + dir).c_str(), 0), 0);
  }
  for (const char* dir : {"/a/b/listonly", "/c/listonly"}) {
    ASSERT_EQ(::chmod((root + dir).c_str(), 0644), 0);
  }
  if (::geteuid() != 0) {
    GTEST_SKIP() << "owners other than this user need root to make";
  }
  // Root reads a 000 directory anyway: the scrape and the walk run in a
  // child that gave up its privileges.
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  const int status = spacetally::testing::RunChildCase(
      "ScanOptionsUnprivilegedChild.DISABLED_RichTree", {"SPACETALLY_RICH_TREE=" + root},
      [] { return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0; });
  EXPECT_EQ(status, 0) << "the unprivileged check failed (or could not start)";
  for (const char* dir : {"/a/b/private", "/c/locked", "/a/b/listonly", "/c/listonly"}) {
    ::chmod((root + dir).c_str(), 0755);
  }
}

TEST(ScanOptionsTest, MaxSeriesCutsTheDeepestLevelsFirst) {
  TempDir dir;
  MakeTree(dir);
  // b/chain/c1/c2/c3/c4 reaches level 6: one entry on each of levels 3 to 6,
  // beside 3 entries on level 1 and 4 on level 2.
  config::ScanConfig scan;
  scan.deeper = {{dir.Join("b"), 6}};
  const struct Case {
    const char* name;
    int64_t max_series;
    int deepest;     // level of the deepest samples served
    double dropped;  // spacetally_series_dropped
  } cases[] = {
      {"the default bound with deeper", 0, 6, 0},
      {"exactly enough", 11, 6, 0},
      {"two levels too many", 9, 4, 2},
      {"not even level 2 fits", 5, 1, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spacetally::testing::LogCapture log;
    scan.max_series = c.max_series;
    Service service(dir.path(), scan);
    for (int scrape = 0; scrape < 2; ++scrape) {
      HttpResponse r = service.Scrape();
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(Value(r.body, "spacetally_series_dropped"), c.dropped);
      std::map<std::string, double> got = Samples(r.body);
      got.erase("spacetally_series_dropped");
      EXPECT_EQ(static_cast<double>(got.size()), 11 - c.dropped);
      std::string chain = dir.Join("b/chain");
      for (int level = 3; level <= 6; ++level) {
        chain += "/c" + std::to_string(level - 2);
        EXPECT_EQ(got.contains(Family("disk_usage", "bytes", level) + "{path=\"" + chain + "\"}"),
                  level <= c.deepest)
            << level;
      }
    }
    const std::string warning = "levels deeper than";
    const size_t first = log.text().find(warning);
    EXPECT_EQ(first != std::string::npos, c.dropped > 0) << log.text();
    if (first != std::string::npos) {
      EXPECT_EQ(log.text().find(warning, first + 1), std::string::npos) << "once per change";
    }
  }
}

// A deeper rule that can report nothing as the tree stands is said at start,
// with the line that writes it; it is kept, and reports once its directory
// appears.
TEST(ScanOptionsTest, DeeperRulesThatReportNothingAreSaid) {
  TempDir dir;
  MakeTree(dir);
  ASSERT_EQ(::symlink("b", dir.Join("to-b").c_str()), 0);
  config::ScanConfig scan;
  scan.deeper = {{dir.Join("b"), 3, 4},
                 {dir.Join("later"), 3, 5},
                 {dir.Join("top-file"), 3, 6},
                 {dir.Join("to-b"), 3, 0},
                 {dir.Join("b/chain/c1/c2"), 3, 8}};
  spacetally::testing::LogCapture log;
  Service service(dir.path(), scan);
  const std::string said = log.text();
  for (const std::string& want : {
           "scan.deeper path " + dir.Join("later") +
               " reports nothing: no such file or directory, line 5",
           "scan.deeper path " + dir.Join("top-file") + " reports nothing: not a directory, line 6",
           "scan.deeper path " + dir.Join("to-b") +
               " reports nothing: a symbolic link, which scans do not follow\"",
           "scan.deeper path " + dir.Join("b/chain/c1/c2") +
               " reports nothing: it lies 4 levels down, below depth 3, line 8",
       }) {
    EXPECT_NE(said.find(want), std::string::npos) << want << "\n" << said;
  }
  EXPECT_EQ(said.find(dir.Join("b") + " reports"), std::string::npos) << said;
  dir.WriteFile("later/new/file", "n");
  HttpResponse r = service.Scrape();
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("disk_usage_node_disk_usage_level_3_bytes{path=\"" +
                        dir.Join("later/new/file") + "\"}"),
            std::string::npos)
      << r.body;
}

// A path that cannot be a label value leaves out every sample of its entry,
// says so once per answer whatever the families, and weighs nothing in the
// bound: the warning's count is what an unbounded answer serves.
TEST(ScanOptionsTest, APathThatIsNotUtf8IsLoggedOnceAndWeighsNothing) {
  TempDir dir;
  MakeTree(dir);
  dir.WriteFile("odd\xff/file", "x");
  config::ScanConfig scan;
  scan.families = {"entries", "apparent_bytes", "latest_mtime"};
  scan.top_owners = 2;
  scan.max_series = 1'000'000;
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  size_t served = 0;
  {
    spacetally::testing::LogCapture log;
    HttpResponse r = Service(dir.path(), scan).Scrape();
    ASSERT_EQ(r.status, 200);
    for (const auto& [series, value] : Samples(r.body)) {
      if (series.starts_with("disk_usage_node_")) ++served;
    }
    EXPECT_EQ(count(r.body, "odd"), 0u);
    // The directory and its file, once each.
    EXPECT_EQ(count(log.text(), "skipping path that is not valid UTF-8"), 2u) << log.text();
  }
  ASSERT_GT(served, 0u);
  scan.max_series = 1;
  spacetally::testing::LogCapture log;
  ASSERT_EQ(Service(dir.path(), scan).Scrape().status, 200);
  EXPECT_EQ(count(log.text(), "the answer would hold " + std::to_string(served) + " samples;"), 1u)
      << log.text();
}

TEST(ScanOptionsTest, ExcludesByPatternAndMarkerWithoutOtherOptions) {
  TempDir dir;
  MakeTree(dir);
  dir.WriteFile("a/keep/x.tmp", std::string(9000, 't'));
  dir.WriteFile("a/skip/CACHEDIR.TAG", "");
  dir.WriteFile("b/chain/c1/node_modules/dep", std::string(9000, 'n'));
  config::ScanConfig scan;
  scan.exclude_patterns = {"*.tmp", "node_modules"};
  scan.exclude_if_present = {"CACHEDIR.TAG"};
  HttpResponse r = Service(dir.path(), scan).Scrape();
  ASSERT_EQ(r.status, 200);
  // What remains is exactly MakeTree with a/skip gone.
  ASSERT_EQ(::unlink(dir.Join("a/keep/x.tmp").c_str()), 0);
  spacetally::testing::RemoveTree(dir.Join("b/chain/c1/node_modules"));
  EXPECT_EQ(r.body, ExpectedBody(dir.path(), {dir.Join("a/skip")}));
}

// A body whose labels name paths below `root` as paths below "/".
std::string BelowSlash(std::string body, const std::string& root) {
  const std::string from = "path=\"" + root;
  for (size_t at = body.find(from); at != std::string::npos; at = body.find(from, at + 1)) {
    body.replace(at, from.size(), "path=\"");
  }
  return body;
}

// "scan.root" as a host's tree mounted in a container: a tree with its own
// /proc and /dev, scanned with options that name host paths, answers exactly
// what the same tree gives as a prepared root with those paths written in
// full (and its /proc and /dev excluded), labels named below "/".
TEST(ScanOptionsTest, ScanRootReportsItsTreeAsTheHosts) {
  TempDir dir;
  MakeTree(dir);
  dir.WriteFile("proc/1/status", std::string(7000, 'p'));
  dir.WriteFile("dev/shm/segment", std::string(7000, 'd'));
  dir.WriteFile("a/keep/x.tmp", std::string(9000, 't'));
  dir.WriteFile("b/chain/CACHEDIR.TAG", "");
  const std::string host = dir.path();
  const struct Case {
    const char* name;
    std::function<void(config::ScanConfig&, const std::function<std::string(const char*)>&)> set;
  } cases[] = {
      {"defaults", [](config::ScanConfig&, const auto&) {}},
      {"exclude", [](config::ScanConfig& s, const auto& at) { s.exclude = {at("/a/skip")}; }},
      {"deeper",
       [](config::ScanConfig& s, const auto& at) {
         s.deeper = {{at("/b/chain/c1"), 5}};
       }},
      {"patterns and markers",
       [](config::ScanConfig& s, const auto&) {
         s.exclude_patterns = {"*.tmp"};
         s.exclude_if_present = {"CACHEDIR.TAG"};
       }},
      {"families and owners",
       [](config::ScanConfig& s, const auto&) {
         s.families = {"entries", "apparent_bytes"};
         s.top_owners = 1;
       }},
      {"one filesystem, shared and kept",
       [](config::ScanConfig& s, const auto&) {
         s.one_filesystem = true;
         s.share_inflight = true;
         s.cache_for = std::chrono::nanoseconds(1h).count();
       }},
      {"watch", [](config::ScanConfig& s, const auto&) { s.watch = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::ScanConfig rooted;
    rooted.root = host;
    c.set(rooted, [](const char* p) { return std::string(p); });
    config::ScanConfig prepared;
    c.set(prepared, [&](const char* p) { return host + p; });
    prepared.exclude.push_back(host + "/proc");
    prepared.exclude.push_back(host + "/dev");
    // The service's collector: its root is "/" until the section says otherwise.
    Service inside("/", rooted);
    Service reference(host, prepared);
    EXPECT_EQ(rooted.watch, inside.collector().watcher() != nullptr) << "watch mode did not start";
    for (int scrape = 0; scrape < 2; ++scrape) {  // a watch index answers the second from events
      HttpResponse got = inside.Scrape();
      HttpResponse want = reference.Scrape();
      ASSERT_EQ(got.status, 200) << got.raw;
      ASSERT_EQ(want.status, 200) << want.raw;
      EXPECT_EQ(got.body, BelowSlash(want.body, host));
      EXPECT_EQ(got.body.find(host), std::string::npos);
      EXPECT_EQ(got.body.find("path=\"/proc"), std::string::npos);
      EXPECT_EQ(got.body.find("path=\"/dev"), std::string::npos);
      EXPECT_NE(got.body.find("_level_1_bytes{path=\"/a\"} "), std::string::npos) << got.body;
      if (!rooted.deeper.empty()) {
        EXPECT_NE(got.body.find("{path=\"/b/chain/c1/c2/c3\"} "), std::string::npos) << got.body;
      }
      dir.WriteFile("a/grown", std::string(5000, 'g'));
    }
    ASSERT_EQ(::unlink(dir.Join("a/grown").c_str()), 0);
  }
}

// Scrapes waiting without a thread (AnswerAsync): those that come while a
// shared scan runs join it and all get its one answer; one whose deadline
// passes gets none at once, without stopping the scan the others wait for;
// without sharing, a scrape beyond max_scans is refused as busy.
TEST(ScanOptionsTest, AsyncScrapesShareAScanAndGiveUpAtTheirDeadline) {
  std::atomic<bool> release{false};
  std::atomic<int> scans{0};
  auto scan = [&](const std::atomic<bool>& stop) -> std::shared_ptr<const ScanResult> {
    ++scans;
    while (!release.load() && !stop.load()) std::this_thread::sleep_for(1ms);
    if (stop.load()) return nullptr;
    auto result = std::make_shared<ScanResult>();
    result->ended = Clock::now();
    return result;
  };
  std::mutex mu;
  std::vector<ScanScheduler::Outcome> outcomes;
  auto record = [&](ScanScheduler::Outcome o) {
    std::lock_guard lock(mu);
    outcomes.push_back(std::move(o));
  };
  auto delivered = [&] {
    std::lock_guard lock(mu);
    return outcomes.size();
  };
  {
    ScanScheduler shared({.share_inflight = true, .max_scans = 1}, scan);
    std::vector<std::thread> scrapers;
    for (int i = 0; i < 8; ++i) {
      scrapers.emplace_back([&] { shared.AnswerAsync(std::nullopt, record); });
    }
    for (std::thread& t : scrapers) t.join();
    shared.AnswerAsync(Clock::now() + 50ms, record);
    ASSERT_TRUE(PollUntil([&] { return delivered() == 1; }, 30s, 1ms));
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(outcomes[0].result, nullptr) << "the deadline passed";
      EXPECT_TRUE(outcomes[0].refused.empty());
    }
    EXPECT_EQ(shared.waiting(), 8u);
    release = true;
    ASSERT_TRUE(PollUntil([&] { return delivered() == 9; }, 30s, 1ms));
    std::lock_guard lock(mu);
    for (size_t i = 1; i < outcomes.size(); ++i) {
      ASSERT_NE(outcomes[i].result, nullptr);
      EXPECT_EQ(outcomes[i].result, outcomes[1].result) << "one scan answers all";
    }
    EXPECT_EQ(scans.load(), 1);
    EXPECT_EQ(shared.counts().completed, 1u);
  }
  release = false;
  outcomes.clear();
  ScanScheduler apart({.max_scans = 1}, scan);
  apart.AnswerAsync(std::nullopt, record);
  apart.AnswerAsync(std::nullopt, record);
  ASSERT_EQ(delivered(), 1u) << "the second is refused at once";
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(outcomes[0].refused, "busy");
    EXPECT_EQ(outcomes[0].reason, "all scans are busy");
  }
  // The scheduler stops the scan still running as it goes.
}

}  // namespace
}  // namespace spacetally::metrics
