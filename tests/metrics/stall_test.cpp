// A filesystem that stops answering, against the real binary: a FUSE
// filesystem whose operations block on demand, mounted in a private mount
// namespace so that nothing outside the test ever meets it.
//
// Each case runs in a child process of its own (see RunChildCase) with a
// private mount namespace and a fresh tmpfs on /tmp. The exporter scans "/"
// with every other directory of "/" excluded, so its whole answer is /tmp:
// a few folders, the FUSE mount /tmp/stall and its backing folder. Support
// files (the configuration, logs, the control file) live in /tmp/aux, which
// is excluded too.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "stall_fs.h"
#include "support.h"

namespace spacetally {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Values = std::map<std::string, double>;  // "family path" -> value

constexpr char kMount[] = "/tmp/stall";
constexpr char kAux[] = "/tmp/aux";  // TMPDIR of the child: excluded
// With "scan.root" in the scan section, "/" is bound here (with the mounts
// below it, the stalled one included) and scanned as the root, as a
// container scans its host's tree: the answers must not change.
constexpr char kHostBind[] = "/tmp/aux/host";
constexpr auto kStallTimeout = 1s;
// Threads the process may hold beyond its idle count: the handler threads a
// scrape may still be ending on, and the few scan threads given up on the
// first blocked scan.
constexpr long kThreadSlack = 8;

// Usage by the service's rules, by an independent walk: 4096 per directory,
// allocated blocks x 512 per other entry (the tree has no hard links).
// `skip` is a directory counted as empty.
double Usage(const std::string& path, const std::string& skip = "") {
  if (path == skip) return 4096;  // not even a status: it would block
  // The bound tree as the bind's own copy of /tmp shows it: a directory.
  if (path == kHostBind) return 4096;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return static_cast<double>(st.st_blocks) * 512;
  double total = 4096;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return total;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) total += Usage(path + "/" + name, skip);
  return total;
}

// Every directory directly in "/" but /proc, /dev and /tmp: the exporter is
// told to leave them out.
std::vector<std::string> OtherRootDirs() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/");
  while (dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == "proc" || name == "dev" || name == "tmp") continue;
    struct stat st {};
    if (::lstat(("/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back("/" + name);
  }
  if (d != nullptr) ::closedir(d);
  return out;
}

const char kLevel1[] = "disk_usage_node_disk_usage_level_1_bytes";
const char kLevel2[] = "disk_usage_node_disk_usage_bytes";

// What the exporter must answer, walked independently; with `stalled`, the
// mount counts as an empty directory.
Values Expected(bool stalled) {
  const std::set<std::string> excluded = [] {
    std::vector<std::string> v = OtherRootDirs();
    return std::set<std::string>(v.begin(), v.end());
  }();
  const std::string skip = stalled ? kMount : "";
  Values out;
  DIR* root = ::opendir("/");
  while (dirent* e = root != nullptr ? ::readdir(root) : nullptr) {
    const std::string name = e->d_name;
    const std::string path = "/" + name;
    if (name == "." || name == ".." || name == "proc" || name == "dev" || excluded.count(path)) {
      continue;
    }
    double usage = Usage(path, skip);
    if (path == "/tmp") usage -= Usage(kAux);
    out[std::string(kLevel1) + " " + path] = usage;
  }
  if (root != nullptr) ::closedir(root);
  DIR* tmp = ::opendir("/tmp");
  while (dirent* e = tmp != nullptr ? ::readdir(tmp) : nullptr) {
    const std::string path = std::string("/tmp/") + e->d_name;
    if (path == "/tmp/." || path == "/tmp/.." || path == kAux) continue;
    out[std::string(kLevel2) + " " + path] = Usage(path, skip);
  }
  if (tmp != nullptr) ::closedir(tmp);
  return out;
}

Values Parse(const std::string& body) { return testing::DiskSamples(body); }

// The value of an unlabelled series; -1 when absent.
double Series(const std::string& body, const std::string& name) {
  const size_t pos = body.find("\n" + name + " ");
  return pos == std::string::npos ? -1 : std::strtod(body.c_str() + pos + name.size() + 2, nullptr);
}

long Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  }
  return -1;
}

void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// One scenario, in the child: the mount blocked where STALL_BLOCK says,
// scanned with the scan options of STALL_YAML.
class Scenario {
 public:
  Scenario() {
    ::mkdir("/tmp/a", 0755);
    ::mkdir("/tmp/b", 0755);
    Write("/tmp/a/one", std::string(10000, 'x'));
    Write("/tmp/top-file", std::string(5000, 'v'));
    for (const char* dir : {"/tmp/backing", "/tmp/backing/x", "/tmp/backing/slow",
                            "/tmp/backing/slow/deep", kMount}) {
      ::mkdir(dir, 0755);
    }
    Write("/tmp/backing/f0", std::string(1000, 'f'));
    Write("/tmp/backing/x/file", std::string(7000, 'y'));
    Write("/tmp/backing/slow/deep/file", std::string(20000, 'z'));
  }

  // False when FUSE cannot be mounted here.
  bool Mount() {
    fs_ =
        std::make_unique<testing::StallFs>("/tmp/backing", kMount, std::string(kAux) + "/control");
    if (!fs_->mounted()) fs_.reset();
    return fs_ != nullptr;
  }

  void Start(const std::string& scan_yaml) {
    if (scan_yaml.find("root:") != std::string::npos) {
      ASSERT_EQ(::mkdir(kHostBind, 0755), 0);
      ASSERT_EQ(::mount("/", kHostBind, nullptr, MS_BIND | MS_REC, nullptr), 0)
          << std::strerror(errno);
      bound_ = true;
    }
    std::string yaml =
        "scan:\n  stall_timeout: 1s\n  exclude:\n    - \"" + std::string(kAux) + "\"\n";
    for (const std::string& d : OtherRootDirs()) yaml += "    - \"" + d + "\"\n";
    yaml += scan_yaml;
    service_ = std::make_unique<testing::Process>(testing::ReachablePath(SPACETALLY_BINARY),
                                                  config_.Args(yaml, {}, "info"));
    ASSERT_TRUE(testing::WaitForPort(config_.port)) << service_->Stderr();
  }

  testing::HttpResponse Scrape() { return testing::Http(config_.port, "GET", "/metrics", {}, 60s); }
  void Block(const std::string& where) { fs_->Block({where}); }
  void Release() { fs_->Release(); }
  pid_t pid() const { return service_->pid(); }
  const testing::ServiceConfig& config() const { return config_; }

  ~Scenario() {
    if (fs_ != nullptr) fs_->Release();
    service_.reset();  // before the filesystem goes
    // Before the filesystem too: its copy below the bind would keep it.
    if (bound_) ::umount2(kHostBind, MNT_DETACH);
  }

 private:
  testing::ServiceConfig config_;
  std::unique_ptr<testing::StallFs> fs_;
  std::unique_ptr<testing::Process> service_;
  bool bound_ = false;
};

// An answer while the mount is blocked: every entry exact but the mount,
// which has at least its own 4096 bytes and at most what it holds, and /tmp,
// whose total counts the mount as reported.
void ExpectStalledAnswer(const testing::HttpResponse& r, const Values& stalled,
                         const Values& whole) {
  ASSERT_EQ(r.status, 200) << r.raw.substr(0, 500);
  Values got = Parse(r.body);
  const std::string mount = std::string(kLevel2) + " " + kMount;
  const std::string tmp = std::string(kLevel1) + " /tmp";
  ASSERT_EQ(got.count(mount), 1u) << r.body;
  EXPECT_GE(got[mount], 4096);
  EXPECT_LE(got[mount], whole.at(mount));
  EXPECT_EQ(got[tmp], stalled.at(tmp) - 4096 + got[mount]);
  Values rest = got;
  Values want = stalled;
  for (Values* v : {&rest, &want}) {
    v->erase(mount);
    v->erase(tmp);
  }
  EXPECT_EQ(rest, want);
}

TEST(StallChild, DISABLED_Scenario) {
  const std::string block = Env("STALL_BLOCK");
  const std::string scan_yaml = Env("STALL_YAML");
  const bool background = scan_yaml.find("refresh_every") != std::string::npos;
  const bool self_metrics = scan_yaml.find("self_metrics") != std::string::npos;
  const bool watch = scan_yaml.find("watch") != std::string::npos;
  Scenario s;
  if (!s.Mount()) std::exit(testing::kChildNotPrepared);  // no FUSE here
  const Values whole = Expected(false);
  s.Start(scan_yaml);

  // A normal scrape, and how long it takes.
  const Clock::time_point t0 = Clock::now();
  testing::HttpResponse normal = s.Scrape();
  const auto normal_time = Clock::now() - t0;
  ASSERT_EQ(normal.status, 200) << normal.raw;
  ASSERT_EQ(Parse(normal.body), whole);
  auto steady_threads = [&] {
    long count = -1;
    testing::PollUntil(
        [&] {
          long now = Threads(s.pid());
          bool steady = now == count;
          count = now;
          return steady;
        },
        20s, 500ms);
    return count;
  };
  long idle = steady_threads();

  s.Block(block);
  const Values stalled = Expected(true);
  const auto bound = kStallTimeout + 3 * normal_time + 5s;
  if (background) {
    // Answers come from the latest background scan: wait for one that met
    // the block.
    ASSERT_TRUE(testing::PollUntil(
        [&] { return Series(s.Scrape().body, "spacetally_scan_stalled_directories") >= 1; }, 60s,
        100ms));
  }
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("consecutive scrape " + std::to_string(i));
    const Clock::time_point began = Clock::now();
    testing::HttpResponse r = s.Scrape();
    EXPECT_LE(Clock::now() - began, bound);
    ExpectStalledAnswer(r, stalled, whole);
    if (self_metrics) {
      EXPECT_EQ(Series(r.body, "spacetally_stalled_filesystems"), 1);
      EXPECT_GE(Series(r.body, "spacetally_scan_stalled_directories"), 1);
    }
  }
  EXPECT_TRUE(s.config().WaitForLog(": no answer after ")) << s.config().Log();
  // In watch mode the answers so far came from the index: the scan threads
  // started with the first full scan, after the block.
  if (watch) idle = steady_threads();
  // The directory whose call did not return is what is remembered: the
  // mount when it is blocked whole, the folder alone otherwise.
  const std::string stalled_dir = std::string(kMount) + (block == "/" ? "" : block);
  EXPECT_TRUE(s.config().WaitForLog(stalled_dir + ": the filesystem does not answer"));

  // Eight at once: a scrape beyond the handler threads is refused with 503
  // at once by design; none may hang, and every answer is right.
  std::vector<std::future<std::pair<testing::HttpResponse, Clock::duration>>> concurrent;
  for (int i = 0; i < 8; ++i) {
    concurrent.push_back(std::async(std::launch::async, [&] {
      const Clock::time_point began = Clock::now();
      testing::HttpResponse r = s.Scrape();
      return std::make_pair(r, Clock::now() - began);
    }));
  }
  int answered = 0;
  for (auto& f : concurrent) {
    auto [r, took] = f.get();
    EXPECT_LE(took, bound);
    if (r.status == 503) continue;
    ++answered;
    ExpectStalledAnswer(r, stalled, whole);
  }
  EXPECT_GE(answered, 4);

  // However many scrapes meet the stalled mount, the threads stay few.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(s.Scrape().status, 200);
    EXPECT_TRUE(testing::PollUntil([&] { return Threads(s.pid()) <= idle + kThreadSlack; }, 20s))
        << "scrape " << i << ": " << Threads(s.pid()) << " threads, " << idle << " when idle";
  }

  // Back: once the given-up call returns, the next scan takes the mount whole.
  s.Release();
  ASSERT_TRUE(s.config().WaitForLog(stalled_dir + ": the filesystem answers again", 60s))
      << s.config().Log();
  if (background) {
    EXPECT_TRUE(testing::PollUntil([&] { return Parse(s.Scrape().body) == whole; }, 60s, 100ms));
  } else {
    testing::HttpResponse after = s.Scrape();
    ASSERT_EQ(after.status, 200);
    EXPECT_EQ(Parse(after.body), whole);
    if (self_metrics) {
      EXPECT_EQ(Series(after.body, "spacetally_stalled_filesystems"), 0);
      EXPECT_EQ(Series(after.body, "spacetally_scan_stalled_directories"), 0);
    }
  }
}

TEST(StallTest, StalledMountNeverHoldsUpAScrape) {
  if (std::string why = testing::StallFs::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const struct Case {
    const char* name;
    const char* block;  // paths in the mount that stop answering
    const char* yaml;   // more of the scan section
  } cases[] = {
      {"each scrape its own scan, whole mount blocked", "/", ""},
      {"each scrape its own scan, one folder blocked", "/slow", ""},
      {"shared scans", "/", "  share_inflight: true\n  self_metrics: true\n"},
      {"background scans", "/", "  refresh_every: 500ms\n  self_metrics: true\n"},
      {"background scans, one folder blocked", "/slow",
       "  refresh_every: 500ms\n  self_metrics: true\n"},
      // FUSE refuses fanotify marks, so the index walks the mount at every
      // answer; a call there that does not return hands the answer to a
      // full scan.
      {"watch mode", "/", "  watch: true\n  self_metrics: true\n"},
      {"watch mode, one folder blocked", "/slow", "  watch: true\n"},
      // The scan sees the mount through the bind: the stall is found and
      // remembered by the path it opens, the answers name host paths.
      {"scan.root over a bind of /", "/", "  root: /tmp/aux/host\n  self_metrics: true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int status = testing::RunChildCase(
        "StallChild.DISABLED_Scenario",
        {"TMPDIR=" + std::string(kAux), "PATH=/usr/bin:/bin", std::string("STALL_BLOCK=") + c.block,
         std::string("STALL_YAML=") + c.yaml},
        [] { return testing::PrivateTmp(kAux); });
    if (status == testing::kChildNotPrepared) {
      GTEST_SKIP() << "no private mount namespace or FUSE mount here";
    }
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
}  // namespace spacetally
