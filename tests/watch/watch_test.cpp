// Watch mode against the collector's full scan: after any mix of changes, an
// answer from the watch index must be byte for byte the body a fresh full
// scan of the same tree gives. Each case runs in a mount namespace of its
// own, so the tmpfs mounts it makes are seen by nothing else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/fd.h"
#include "config/config.h"
#include "exporter/registry.h"
#include "log_capture.h"
#include "loopback_server.h"
#include "metrics/disk_usage.h"
#include "prom/registry.h"
#include "support.h"
#include "watch/index.h"
#include "watch/listener.h"
#include "watch/mounts.h"

namespace spacetally::metrics {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using spacetally::testing::DiskPart;
using spacetally::testing::TempDir;

// Why watch mode cannot run here, or empty when it can: the case needs a
// private mount namespace and fanotify filesystem marks on the tree's
// filesystem.
std::string Unsupported(const std::string& tree) {
  if (::unshare(CLONE_NEWNS) != 0) return "no private mount namespace: " + ErrnoText(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "mounts cannot be made private: " + ErrnoText(errno);
  }
  Result<std::unique_ptr<watch::Listener>> listener = watch::Listener::Open();
  if (!listener.ok()) return "fanotify refused: " + listener.error().message();
  if (Error e = (*listener)->Mark(tree)) return "fanotify filesystem marks refused: " + e.message();
  return {};
}

// The collector for `root` served over loopback HTTP, as in the service.
class Service final {
 public:
  Service(const std::string& root, std::optional<config::ScanConfig> scan)
      : collector_(std::make_shared<DiskUsageExporter>(root)) {
    if (scan) collector_->ConfigureScans(*scan, {});
    auto list = exporter::NewRegistry();
    list->Register(collector_);
    EXPECT_FALSE(registry_.Register(list));
    server_ = std::make_unique<spacetally::testing::LoopbackServer>(prom::HandlerFor(registry_, {}),
                                                                    http::ServerOptions{});
  }
  std::string Body() {
    spacetally::testing::HttpResponse r =
        spacetally::testing::Http(server_->port(), "GET", "/metrics", {}, 300s);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }
  DiskUsageExporter& collector() { return *collector_; }

 private:
  std::shared_ptr<DiskUsageExporter> collector_;
  prom::Registry registry_;
  std::unique_ptr<spacetally::testing::LoopbackServer> server_;
};

config::ScanConfig WatchConfig() {
  config::ScanConfig c;
  c.watch = true;
  c.audit_every = 0;
  c.self_metrics = true;
  return c;
}

double Value(const std::string& body, const std::string& name) {
  size_t pos = body.find("\n" + name + " ");
  if (pos == std::string::npos) return -1;
  return std::strtod(body.c_str() + pos + name.size() + 2, nullptr);
}

void WriteBytes(const std::string& path, size_t n, char c) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string data(n, c);
  if (::write(fd, data.data(), data.size()) < 0) {
  }
  ::close(fd);
}

// Random changes to a tree, drawn from every kind the index must follow.
class Mutator final {
 public:
  Mutator(std::string root, uint32_t seed) : root_(std::move(root)), rng_(seed) {}
  ~Mutator() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  // One random change; returns what it did, for the failure message.
  std::string Step() {
    Scan();
    switch (Pick(14)) {
      case 0:
        return CreateFile();
      case 1:
        return Remove(false);
      case 2:
        return MoveFile();
      case 3:
        return MoveDir();
      case 4:
        return MakeSubtree();
      case 5:
        return Remove(true);
      case 6:
        return Link();
      case 7:
        return Truncate();
      case 8:
        return Allocate();
      case 9:
        return Sparse();
      case 10:
        return WriteMapped();
      case 11:
        return Mount();
      case 12:
        return Unmount();
      default:
        return Link();
    }
  }

 private:
  uint32_t Pick(size_t n) { return static_cast<uint32_t>(rng_() % n); }
  template <typename T>
  const T& Any(const std::vector<T>& v) {
    return v[Pick(v.size())];
  }
  std::string Name() { return "n" + std::to_string(counter_++); }

  // Every directory and file of the tree, tmpfs mounts included.
  void Scan() {
    dirs_ = {root_};
    files_.clear();
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(root_, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_symlink(ec)) continue;
      (it->is_directory(ec) ? dirs_ : files_).push_back(it->path().string());
    }
  }

  std::string CreateFile() {
    const std::string p = Any(dirs_) + "/" + Name();
    WriteBytes(p, Pick(3) == 0 ? 0 : 1 + Pick(40000), 'c');
    return "create " + p;
  }
  std::string Remove(bool dir) {
    if (dir && dirs_.size() > 1) {
      const std::string d = dirs_[1 + Pick(dirs_.size() - 1)];
      if (IsMount(d)) return "keep mount " + d;
      std::error_code ec;
      stdfs::remove_all(d, ec);
      return "remove tree " + d;
    }
    if (files_.empty()) return "nothing";
    const std::string f = Any(files_);
    ::unlink(f.c_str());
    return "remove " + f;
  }
  std::string MoveFile() {
    if (files_.empty()) return "nothing";
    const std::string from = Any(files_);
    const std::string to = Any(dirs_) + "/" + Name();
    ::rename(from.c_str(), to.c_str());
    return "move " + from + " " + to;
  }
  std::string MoveDir() {
    if (dirs_.size() < 2) return "nothing";
    const std::string from = dirs_[1 + Pick(dirs_.size() - 1)];
    const std::string parent = Any(dirs_);
    if (parent == from || parent.starts_with(from + "/") || IsMount(from)) return "nothing";
    const std::string to = parent + "/" + Name();
    ::rename(from.c_str(), to.c_str());
    return "move tree " + from + " " + to;
  }
  std::string MakeSubtree() {
    std::string p = Any(dirs_) + "/" + Name();
    const std::string top = p;
    for (uint32_t depth = 1 + Pick(4); depth > 0; --depth) {
      ::mkdir(p.c_str(), 0755);
      for (uint32_t i = Pick(4); i > 0; --i) WriteBytes(p + "/" + Name(), Pick(9000), 'm');
      p += "/" + Name();
    }
    return "make tree " + top;
  }
  std::string Link() {
    if (files_.empty()) return "nothing";
    const std::string from = Any(files_);
    const std::string to = Any(dirs_) + "/" + Name();
    ::link(from.c_str(), to.c_str());
    return "link " + from + " " + to;
  }
  std::string Truncate() {
    if (files_.empty()) return "nothing";
    const std::string f = Any(files_);
    ::truncate(f.c_str(), Pick(60000));
    return "truncate " + f;
  }
  std::string Allocate() {
    if (files_.empty()) return "nothing";
    const std::string f = Any(files_);
    int fd = ::open(f.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return "nothing";
    if (::fallocate(fd, 0, 0, 4096 + Pick(30000)) != 0) {
    }
    ::close(fd);
    return "fallocate " + f;
  }
  std::string Sparse() {
    if (files_.empty()) return "nothing";
    const std::string f = Any(files_);
    int fd = ::open(f.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return "nothing";
    const char c = 's';
    // Far past the end, in one block: a hole, then one allocated block.
    if (::pwrite(fd, &c, 1, 1'000'000 + 4096 * Pick(64)) < 0) {
    }
    ::close(fd);
    return "sparse " + f;
  }
  std::string WriteMapped() {
    const std::string p = Any(dirs_) + "/" + Name();
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return "nothing";
    const size_t size = 4096 * (1 + Pick(8));
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0) {
      void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (m != MAP_FAILED) {
        std::memset(m, 'w', size);
        ::munmap(m, size);
      }
    }
    ::close(fd);
    return "mapped " + p;
  }
  std::string Mount() {
    if (mounts_.size() >= 3) return "nothing";
    const std::string p = Any(dirs_) + "/" + Name();
    ::mkdir(p.c_str(), 0755);
    if (::mount("tmpfs", p.c_str(), "tmpfs", 0, "size=8m") != 0) return "no mount";
    mounts_.push_back(p);
    ::mkdir((p + "/inside").c_str(), 0755);
    WriteBytes(p + "/inside/f", 5000, 't');
    return "mount " + p;
  }
  std::string Unmount() {
    if (mounts_.empty()) return "nothing";
    const std::string p = mounts_.back();
    // Moved with its parent or not, it is found by what it holds.
    mounts_.pop_back();
    // Nothing but the tree's own entries may hold it: a plain unmount works.
    if (Pick(2) == 0) {
      if (::umount2(p.c_str(), 0) != 0) {
        ADD_FAILURE() << "unmount " << p << ": " << ErrnoText(errno);
        ::umount2(p.c_str(), MNT_DETACH);
      }
      return "unmount " + p;
    }
    ::umount2(p.c_str(), MNT_DETACH);
    return "unmount lazily " + p;
  }
  bool IsMount(const std::string& d) const {
    for (const std::string& m : mounts_) {
      if (m == d || m.starts_with(d + "/")) return true;
    }
    return false;
  }

  const std::string root_;
  std::mt19937 rng_;
  uint64_t counter_ = 0;
  std::vector<std::string> dirs_;
  std::vector<std::string> files_;
  std::vector<std::string> mounts_;
};

TEST(WatchTest, EveryAnswerIsTheBodyOfAFullScan) {
  TempDir dir;
  const std::string root = dir.Join("tree");
  ::mkdir(root.c_str(), 0755);
  if (std::string why = Unsupported(root); !why.empty()) GTEST_SKIP() << why;
  for (const char* d1 : {"a", "b", "c"}) {
    for (const char* d2 : {"x", "y"}) {
      stdfs::create_directories(root + "/" + d1 + "/" + d2 + "/deep");
      WriteBytes(root + "/" + d1 + "/" + d2 + "/deep/f", 3000, 'd');
      WriteBytes(root + "/" + d1 + "/" + d2 + "/g", 100, 'g');
    }
    WriteBytes(root + "/" + d1 + "/file", 7000, 'f');
  }
  WriteBytes(root + "/top", 1, 't');

  Service watching(root, WatchConfig());
  Service full(root, std::nullopt);
  // A failure names its seed; SPACETALLY_WATCH_SEED replays it.
  const char* replay = std::getenv("SPACETALLY_WATCH_SEED");
  const uint32_t seed = replay != nullptr ? static_cast<uint32_t>(std::strtoul(replay, nullptr, 10))
                                          : std::random_device{}();
  Mutator mutate(root, seed);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string last_watch;
  for (int batch = 0; batch < 200; ++batch) {
    std::string done;
    for (uint32_t n = 1 + seed % 3 + static_cast<uint32_t>(batch % 5); n > 0; --n) {
      done += mutate.Step() + "\n";
    }
    // Written pages get their blocks before the comparison, not between
    // the two scans.
    ::syncfs(fd);
    last_watch = watching.Body();
    const std::string expected = DiskPart(full.Body());
    if (DiskPart(last_watch) != expected) {
      std::string listing;
      spacetally::testing::RunCommand("find '" + root + "' -printf '%p %i %n %b %y\\n'", &listing);
      FAIL() << "seed " << seed << ", batch " << batch << " after:\n"
             << done << "watch:\n"
             << DiskPart(last_watch) << "full scan:\n"
             << expected << "tree (path, inode, links, blocks, type):\n"
             << listing;
    }
  }
  ::close(fd);
  // The index followed events, not only walks.
  EXPECT_GT(Value(last_watch, "spacetally_watch_events_total"), 0);
  EXPECT_GT(Value(last_watch, "spacetally_watch_filesystems"), 0);
}

// A tree of "a/b" served in watch mode and by full scans, whose first
// answers agree.
class WatchedSmallTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(root.c_str(), 0755);
    if (std::string why = Unsupported(root); !why.empty()) GTEST_SKIP() << why;
    stdfs::create_directories(root + "/a/b");
    watching.emplace(root, WatchConfig());
    full.emplace(root, std::nullopt);
    ASSERT_EQ(DiskPart(watching->Body()), DiskPart(full->Body()));
  }

  TempDir dir;
  const std::string root = dir.Join("tree");
  std::optional<Service> watching;
  std::optional<Service> full;
};

TEST_F(WatchedSmallTree, AnOverflowedQueueIsMadeGoodByAFullWalk) {
  // More events than the kernel queues (16384 by default) while nobody reads.
  std::string limit = spacetally::testing::ReadFile("/proc/sys/fs/fanotify/max_queued_events");
  const long events = std::max(16384L, std::atol(limit.c_str())) + 1000;
  auto overflow = [&](const std::string& tag) {
    watching->collector().watcher()->HoldEvents(true);
    for (long i = 0; i < events; ++i) {
      const std::string d = root + "/a/b/" + std::to_string(i % 50);
      if (i < 50) ::mkdir(d.c_str(), 0755);
      WriteBytes(d + "/" + tag + std::to_string(i), static_cast<size_t>(i % 5000), 'o');
    }
    watching->collector().watcher()->HoldEvents(false);
  };
  spacetally::testing::LogCapture log;
  overflow("x");
  std::string body = watching->Body();
  EXPECT_GE(Value(body, "spacetally_watch_overflows_total"), 1);
  EXPECT_EQ(DiskPart(body), DiskPart(full->Body()));
  // Logged with the count, and not again within the minute.
  const std::string line =
      "msg=\"watch: events were lost: the kernel's event queue overflowed (overflows since the "
      "last such message: 1)";
  EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
  overflow("y");
  body = watching->Body();
  EXPECT_GE(Value(body, "spacetally_watch_overflows_total"), 2);
  EXPECT_EQ(DiskPart(body), DiskPart(full->Body()));
  EXPECT_EQ(log.text().find("event queue overflowed"), log.text().rfind("event queue overflowed"))
      << log.text();
}

// A file that gains a name where no event names its first one is found by
// listing the tree's directories, not by walking it again.
TEST_F(WatchedSmallTree, ANewHardLinkIsFoundWithoutAFullWalk) {
  stdfs::create_directories(root + "/c/d/e");
  WriteBytes(root + "/c/d/e/f", 9000, 'f');
  WriteBytes(root + "/a/b/g", 5000, 'g');
  ::sync();
  EXPECT_EQ(DiskPart(watching->Body()), DiskPart(full->Body()));
  const double walks = Value(watching->Body(), "spacetally_watch_full_walks_total");
  // Only "a" and "c/d" are named by events: "c/d/e" and "a/b" hold the first names.
  ASSERT_EQ(::link((root + "/c/d/e/f").c_str(), (root + "/a/f2").c_str()), 0) << ErrnoText(errno);
  ASSERT_EQ(::link((root + "/a/b/g").c_str(), (root + "/c/d/g2").c_str()), 0) << ErrnoText(errno);
  const std::string body = watching->Body();
  EXPECT_EQ(DiskPart(body), DiskPart(full->Body()));
  EXPECT_EQ(Value(body, "spacetally_watch_full_walks_total"), walks);
}

// A change to a file below level 1 costs the status of its name, not a
// listing of its directory; where the name alone cannot tell (a name with
// other links, a directory where a file was), the directory is read whole.
TEST_F(WatchedSmallTree, AChangedNameIsReadAloneWhereItCanBe) {
  const std::string deep = root + "/a/b/deep";
  const std::string other = root + "/a/b/other";
  stdfs::create_directories(deep);
  stdfs::create_directories(other);
  for (int i = 0; i < 20; ++i) WriteBytes(deep + "/f" + std::to_string(i), 100 * i, 'f');
  ::sync();
  ASSERT_EQ(DiskPart(watching->Body()), DiskPart(full->Body()));
  auto reread = [](const std::string& body) {
    return Value(body, "spacetally_watch_directories_reread");
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    bool listed;  // its directory is read whole
  };
  const Case cases[] = {
      {"grown, created, removed, renamed in place and away",
       [&] {
         WriteBytes(deep + "/f3", 70000, 'g');
         WriteBytes(deep + "/new", 9000, 'n');
         ::unlink((deep + "/f4").c_str());
         ::rename((deep + "/f5").c_str(), (deep + "/f5b").c_str());
         ::rename((deep + "/f6").c_str(), (other + "/f6").c_str());
       },
       false},
      {"a name over another", [&] { ::rename((deep + "/f7").c_str(), (deep + "/f8").c_str()); },
       false},
      {"removed and back, created and removed, removed alone",
       [&] {
         ::unlink((deep + "/f11").c_str());
         WriteBytes(deep + "/f11", 30000, 'b');
         WriteBytes(deep + "/brief", 30000, 'b');
         ::unlink((deep + "/brief").c_str());
         ::unlink((other + "/f6").c_str());
       },
       false},
      {"a second name", [&] { ::link((deep + "/f9").c_str(), (deep + "/f9-link").c_str()); }, true},
      {"the second name removed", [&] { ::unlink((deep + "/f9-link").c_str()); }, true},
      {"a directory where a file was",
       [&] {
         ::unlink((deep + "/f10").c_str());
         ::mkdir((deep + "/f10").c_str(), 0755);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    ::sync();
    const std::string body = watching->Body();
    EXPECT_EQ(DiskPart(body), DiskPart(full->Body()));
    if (c.listed) {
      EXPECT_GE(reread(body), 1);
    } else {
      EXPECT_EQ(reread(body), 0);
    }
  }
}

// The index reads a changed directory without writing its access time (a
// journal transaction that can wait for a commit); its status still counts.
TEST_F(WatchedSmallTree, AListedDirectoryKeepsItsAccessTime) {
  const std::string a = root + "/a";  // one level down: listed whole on any change
  const timespec old_access[2] = {{1000, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), old_access, 0), 0) << ErrnoText(errno);
  WriteBytes(a + "/new", 5000, 'n');
  const std::string body = watching->Body();
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000);
  EXPECT_GE(Value(body, "spacetally_watch_directories_reread"), 1);
  EXPECT_EQ(DiskPart(body), DiskPart(full->Body()));  // a full scan reads it as it likes
}

// Descriptors of this process open on device `dev`.
int DescriptorsOn(dev_t dev) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator("/proc/self/fd", ec)) {
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0 && st.st_dev == dev) ++n;
  }
  return n;
}

// Shared memory in use on the host, in bytes (tmpfs pages count there).
int64_t ShmemBytes() {
  std::istringstream in(spacetally::testing::ReadFile("/proc/meminfo"));
  for (std::string key; in >> key;) {
    int64_t kib = 0;
    in >> kib;
    if (key == "Shmem:") return kib * 1024;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return -1;
}

// A filesystem mounted below the tree stays the operator's: between answers
// the watcher holds nothing on it, so a plain unmount succeeds however often
// it was answered from, and a lazy one gives its memory back at once.
TEST_F(WatchedSmallTree, AFilesystemBelowTheTreeIsNeverHeldBusy) {
  const std::string m = root + "/a/m";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ::mkdir(m.c_str(), 0755);
    ASSERT_EQ(::mount("tmpfs", m.c_str(), "tmpfs", 0, "size=96m"), 0) << ErrnoText(errno);
    struct stat st {};
    ASSERT_EQ(::stat(m.c_str(), &st), 0);
    stdfs::create_directories(m + "/d/e");
    WriteBytes(m + "/d/e/f", 4000, 'f');
    EXPECT_EQ(DiskPart(watching->Body()), DiskPart(full->Body()));
    // Answers from events on it, not only the walk that met the mount.
    WriteBytes(m + "/d/g", 9000, 'g');
    EXPECT_EQ(DiskPart(watching->Body()), DiskPart(full->Body()));
    EXPECT_EQ(DescriptorsOn(st.st_dev), 0);
    if (round < 2) {
      EXPECT_EQ(::umount2(m.c_str(), 0), 0) << "plain unmount: " << ErrnoText(errno);
    } else {
      const size_t big = 64u << 20;
      WriteBytes(m + "/big", big, 'b');
      EXPECT_EQ(DiskPart(watching->Body()), DiskPart(full->Body()));
      const int64_t before = ShmemBytes();
      ASSERT_EQ(::umount2(m.c_str(), MNT_DETACH), 0) << ErrnoText(errno);
      // Other processes may take shared memory meanwhile: wait for the drop.
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (ShmemBytes() > before - static_cast<int64_t>(big / 2) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_LE(ShmemBytes(), before - static_cast<int64_t>(big / 2))
          << "the lazily unmounted tmpfs still holds its pages";
      EXPECT_EQ(DescriptorsOn(st.st_dev), 0);
    }
    EXPECT_EQ(DiskPart(watching->Body()), DiskPart(full->Body()));
  }
}

// A filesystem unmounted from below the tree but mounted elsewhere too is
// no longer marked: what is written there raises no events. The tree is a
// tmpfs of its own, so that no other writer on the host adds events.
TEST(WatchTest, AFilesystemUnmountedFromTheTreeIsNoLongerMarked) {
  TempDir dir;
  const std::string root = dir.Join("tree");
  const std::string m = root + "/a/m";
  const std::string elsewhere = dir.Join("elsewhere");
  ::mkdir(root.c_str(), 0755);
  ::mkdir(elsewhere.c_str(), 0755);
  if (std::string why = Unsupported(root); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=8m"), 0) << ErrnoText(errno);
  stdfs::create_directories(m);
  ASSERT_EQ(::mount("tmpfs", m.c_str(), "tmpfs", 0, "size=8m"), 0) << ErrnoText(errno);
  ASSERT_EQ(::mount(m.c_str(), elsewhere.c_str(), nullptr, MS_BIND, nullptr), 0)
      << ErrnoText(errno);
  {
    Service watching(root, WatchConfig());
    Service full(root, std::nullopt);
    EXPECT_EQ(DiskPart(watching.Body()), DiskPart(full.Body()));
    auto events_after = [&](const char* prefix) {
      const double before = Value(watching.Body(), "spacetally_watch_events_total");
      for (int i = 0; i < 200; ++i) {
        WriteBytes(elsewhere + "/" + prefix + std::to_string(i), 10, 'e');
      }
      return Value(watching.Body(), "spacetally_watch_events_total") - before;
    };
    // Marked while below the tree: the writes are seen.
    EXPECT_GE(events_after("in"), 200);
    ASSERT_EQ(::umount2(m.c_str(), 0), 0) << ErrnoText(errno);
    EXPECT_EQ(DiskPart(watching.Body()), DiskPart(full.Body()));
    EXPECT_EQ(events_after("out"), 0);
  }
  ::umount2(elsewhere.c_str(), 0);
  ::umount2(root.c_str(), 0);
}

// Each source of mount table changes reports a mount and an unmount once.
TEST(MountWatchTest, ReportsEachChangeOnce) {
  TempDir dir;
  if (std::string why = Unsupported(dir.path()); !why.empty()) GTEST_SKIP() << why;
  const std::string m = dir.Join("m");
  ::mkdir(m.c_str(), 0755);
  for (auto kind : {watch::MountWatch::Kind::kFanotify, watch::MountWatch::Kind::kMountinfo}) {
    watch::MountWatch changes = watch::MountWatch::Open(kind);
    if (changes.kind() != kind) continue;  // a kernel without mount notifications
    SCOPED_TRACE(static_cast<int>(kind));
    EXPECT_TRUE(changes.Changed()) << "the first look";
    EXPECT_FALSE(changes.Changed());
    ASSERT_EQ(::mount("tmpfs", m.c_str(), "tmpfs", 0, "size=1m"), 0) << ErrnoText(errno);
    EXPECT_TRUE(changes.Changed());
    EXPECT_FALSE(changes.Changed());
    ASSERT_EQ(::umount2(m.c_str(), 0), 0) << ErrnoText(errno);
    EXPECT_TRUE(changes.Changed());
    EXPECT_FALSE(changes.Changed());
  }
}

// What events tell without a call: the names of a directory known gone, and
// the directory itself, read from its handle where the filesystem's handles
// carry the inode number (on the tree's own filesystem and on a tmpfs). The
// kernel's own answers (stat, and the directory opened by its handle) are
// the truth they are held to.
TEST(ListenerTest, TellsGoneNamesAndDirectoriesWithoutACall) {
  TempDir dir;
  if (std::string why = Unsupported(dir.path()); !why.empty()) GTEST_SKIP() << why;
  const std::string tmp = dir.Join("tmp");
  ::mkdir(tmp.c_str(), 0755);
  ASSERT_EQ(::mount("tmpfs", tmp.c_str(), "tmpfs", 0, "size=1m"), 0) << ErrnoText(errno);
  for (const std::string& base : {dir.Join("disk"), tmp + "/t"}) {
    SCOPED_TRACE(base);
    const std::string d = base + "/d";
    const std::string away = base + "/away";
    stdfs::create_directories(d);
    stdfs::create_directories(away);
    for (const char* name : {"kept", "removed", "moved", "back", "over", "src"}) {
      WriteBytes(d + "/" + name, 10, 'x');
    }
    Result<std::unique_ptr<watch::Listener>> listener = watch::Listener::Open();
    ASSERT_TRUE(listener.ok());
    ASSERT_FALSE((*listener)->Mark(base));
    ::unlink((d + "/removed").c_str());
    ::rename((d + "/moved").c_str(), (away + "/moved").c_str());
    ::unlink((d + "/back").c_str());
    WriteBytes(d + "/back", 20, 'b');  // removed, then back
    WriteBytes(d + "/new", 20, 'n');   // created, then removed
    ::unlink((d + "/new").c_str());
    WriteBytes(d + "/kept", 30, 'k');
    ::rename((d + "/src").c_str(), (d + "/over").c_str());
    (*listener)->Drain();
    const watch::Taken taken = (*listener)->Take();
    const watch::OpenRoots roots = (*listener)->RootsFor(taken.dirty);
    struct stat want {};
    ASSERT_EQ(::stat(d.c_str(), &want), 0);
    struct statfs fs {};
    ASSERT_EQ(::statfs(d.c_str(), &fs), 0);
    // ext2/3/4, XFS and tmpfs handles carry it; other filesystems' may not.
    const bool carried = fs.f_type == 0xEF53 || fs.f_type == 0x58465342 || fs.f_type == 0x01021994;
    const watch::DirEvents* events = nullptr;
    for (const auto& [key, ev] : taken.dirty) {
      UniqueFd opened(watch::Listener::OpenDir(roots, key, O_PATH));
      struct stat st {};
      if (!opened.valid() || ::fstat(opened.get(), &st) != 0) continue;  // gone since
      const std::optional<fs::InodeKey> of = watch::Listener::DirOf(roots, key);
      if (of) {
        EXPECT_EQ(of->dev, st.st_dev);
        EXPECT_EQ(of->ino, st.st_ino);
      }
      if (st.st_dev == want.st_dev && st.st_ino == want.st_ino) {
        events = &ev;
        EXPECT_EQ(of.has_value(), carried);
      }
    }
    ASSERT_NE(events, nullptr);
    for (const char* name : {"removed", "moved", "src"}) EXPECT_TRUE(events->gone.contains(name));
    // "new" may be gone too, unless the kernel merged its events into one
    // record, which keeps no order: its status then tells.
    for (const std::string& name : events->gone) {
      struct stat st {};
      EXPECT_NE(::lstat((d + "/" + name).c_str(), &st), 0) << name << " is there";
    }
    for (const char* name : {"kept", "back", "over", "new"}) {
      EXPECT_TRUE(events->named.contains(name)) << name;
    }
  }
  ::umount2(tmp.c_str(), MNT_DETACH);
}

// Directories come and go, are renamed back and forth, and the tree ends as
// it began: the index then takes what a fresh index of that tree takes, give
// or take a tenth, however long the churn went on.
TEST(WatchTest, ChurnEndingInTheSameTreeLeavesTheIndexItsSize) {
  TempDir dir;
  const std::string root = dir.Join("tree");
  ::mkdir(root.c_str(), 0755);
  if (std::string why = Unsupported(root); !why.empty()) GTEST_SKIP() << why;
  for (int i = 0; i < 40; ++i) {
    for (int j = 0; j < 50; ++j) {
      const std::string d = root + "/d" + std::to_string(i) + "/sub" + std::to_string(j);
      stdfs::create_directories(d + "/deep");
      WriteBytes(d + "/f", 100, 'f');
    }
  }
  Service watching(root, WatchConfig());
  Service full(root, std::nullopt);
  ASSERT_EQ(DiskPart(watching.Body()), DiskPart(full.Body()));
  for (int round = 0; round < 5; ++round) {
    // 600 directories with long names, then gone again.
    const std::string tag = "churn-" + std::string(40, 'x') + "-" + std::to_string(round);
    for (int i = 0; i < 60; ++i) {
      const std::string top = root + "/d" + std::to_string(i % 40) + "/" + tag + std::to_string(i);
      for (int k = 0; k < 10; ++k) stdfs::create_directories(top + "/" + tag + std::to_string(k));
      // Linked files too, both names new: no walk needed to count them.
      WriteBytes(top + "/f", 5000, 'l');
      ::link((top + "/f").c_str(), (top + "/" + tag + "0/g").c_str());
    }
    // Renamed subtrees are walked anew under their new names.
    for (int i = 0; i < 40; i += 4) {
      const std::string d = root + "/d" + std::to_string(i);
      ::rename((d + "/sub0").c_str(), (d + "/" + tag).c_str());
    }
    watching.Body();
    for (int i = 0; i < 60; ++i) {
      stdfs::remove_all(root + "/d" + std::to_string(i % 40) + "/" + tag + std::to_string(i));
    }
    for (int i = 0; i < 40; i += 4) {
      const std::string d = root + "/d" + std::to_string(i);
      ::rename((d + "/" + tag).c_str(), (d + "/sub0").c_str());
    }
    ASSERT_EQ(DiskPart(watching.Body()), DiskPart(full.Body())) << "round " << round;
  }
  // A last change too small to compact for: room is made for it, not more.
  ::rename((root + "/d1/sub1").c_str(), (root + "/d1/moved").c_str());
  watching.Body();
  ::rename((root + "/d1/moved").c_str(), (root + "/d1/sub1").c_str());
  ASSERT_EQ(DiskPart(watching.Body()), DiskPart(full.Body()));
  const double churned = Value(watching.Body(), "spacetally_watch_index_bytes");
  Service fresh(root, WatchConfig());
  fresh.Body();
  const double unchurned = Value(fresh.Body(), "spacetally_watch_index_bytes");
  EXPECT_EQ(Value(watching.Body(), "spacetally_watch_full_walks_total"), 1) << "no walk reset it";
  EXPECT_GT(unchurned, 0);
  EXPECT_LE(churned, unchurned * 1.1) << "fresh " << unchurned;
}

// Waits until the realtime clock is in a later second than now: status
// change times are compared by the second.
void WaitForNextSecond() {
  const time_t now = ::time(nullptr);
  while (::time(nullptr) <= now) std::this_thread::sleep_for(10ms);
}

// Writes through a shared mapping of `path`, never closed while written:
// no event tells of it.
void WriteMappedOnly(const std::string& path, size_t size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << ErrnoText(errno);
  void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);  // before the write: its close event came first
  ASSERT_NE(m, MAP_FAILED) << ErrnoText(errno);
  std::memset(m, 'w', size);
  ::msync(m, size, MS_SYNC);
  ::munmap(m, size);
}

// A directory re-read for an event notes the files in it that changed since
// its last read with no event naming them (an audit counts them as
// mismatches), and only those: a change an earlier read already took, or
// one an event named, is not noted.
TEST(WatchIndexTest, NotesChangesNoEventNamed) {
  TempDir dir;
  const std::string root = dir.Join("tree");
  stdfs::create_directories(root + "/a/b/deep");
  for (const char* f : {"/a/b/deep/mapped", "/a/top", "/a/b/deep/written"}) {
    WriteBytes(root + f, 0, 'x');
    ASSERT_EQ(::truncate((root + f).c_str(), 64 * 1024), 0);
  }
  watch::Index index(watch::IndexOptions{root, nullptr, false});
  watch::ReadCounts counts;
  index.Build(counts);
  // Re-reads `rel` as an event naming `named` there would make it.
  auto reread = [&](const std::string& rel, const std::string& named) {
    const std::string path = root + rel;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    std::vector<uint32_t> ids;
    index.Find(st.st_dev, st.st_ino, ids);
    EXPECT_EQ(ids.size(), 1U) << rel;
    index.BeginUpdate();
    watch::Index::Listing listing;
    if (!ids.empty()) index.ReadListing(ids[0], fd, listing, counts);
    const std::unordered_set<std::string> names{named};
    if (!ids.empty()) index.Apply(listing, fd, {}, counts, &names);
    EXPECT_FALSE(index.EndUpdate());
    ::close(fd);
    return index.TakeUnnamedChanges();
  };
  using Keys = std::set<std::string>;
  WaitForNextSecond();
  // Written and named by its event: the re-read takes it as it should.
  WriteBytes(root + "/a/b/deep/written", 5000, 'w');
  EXPECT_EQ(reread("/a/b/deep", "written"), Keys{});
  WaitForNextSecond();
  // Unnamed now, but changed before the last read: nothing to note.
  WriteBytes(root + "/a/b/deep/new", 10, 'n');
  EXPECT_EQ(reread("/a/b/deep", "new"), Keys{});
  WaitForNextSecond();
  // Written through a mapping: only another file's event brings the re-read.
  WriteMappedOnly(root + "/a/b/deep/mapped", 64 * 1024);
  WriteBytes(root + "/a/b/deep/new2", 10, 'n');
  EXPECT_EQ(reread("/a/b/deep", "new2"), (Keys{"1" + root + "/a", "2" + root + "/a/b"}));
  // One level down, the file is reported by name: it is noted too.
  WriteMappedOnly(root + "/a/top", 64 * 1024);
  WriteBytes(root + "/a/new", 10, 'n');
  EXPECT_EQ(reread("/a", "new"), (Keys{"1" + root + "/a", "2" + root + "/a/top"}));
  // Changed later and applied by its name alone: a later re-read that no
  // event of its own brings does not take it for a change unnamed.
  WaitForNextSecond();
  WriteBytes(root + "/a/b/deep/written", 20000, 'w');
  {
    const std::string path = root + "/a/b/deep";
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    std::vector<uint32_t> ids;
    index.Find(st.st_dev, st.st_ino, ids);
    ASSERT_EQ(ids.size(), 1U);
    const std::unordered_set<std::string> names{"written"};
    ASSERT_TRUE(index.ReadsByName(ids[0], names.size()));
    std::vector<watch::Index::NamedStatus> statuses;
    index.BeginUpdate();
    index.ReadNames(ids[0], fd, names, {}, statuses, counts);
    EXPECT_TRUE(index.ApplyNames(ids[0], statuses));
    EXPECT_FALSE(index.EndUpdate());
    ::close(fd);
  }
  WriteBytes(root + "/a/b/deep/new3", 10, 'n');
  EXPECT_EQ(reread("/a/b/deep", "new3"), Keys{});
}

// Takes every descriptor the process may still open but `spare`, for as
// long as it lives.
class DescriptorsTaken final {
 public:
  explicit DescriptorsTaken(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lower = saved_;
    lower.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);  // fewer to take
    ::setrlimit(RLIMIT_NOFILE, &lower);
    const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (base >= 0) taken_.push_back(base);
    for (int fd; base >= 0 && (fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0)) >= 0;) taken_.push_back(fd);
    for (int i = 0; i < spare && !taken_.empty(); ++i) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~DescriptorsTaken() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// An update that runs out of descriptors cannot read every directory that
// changed: it says so (the collector then answers by a full scan, which
// waits for descriptors), and the next answer walks in full rather than
// keep the gap.
TEST_F(WatchedSmallTree, AnUpdateShortOfDescriptorsIsNotKept) {
  stdfs::create_directories(root + "/a/new/deeper");
  WriteBytes(root + "/a/new/deeper/f", 5000, 'n');
  WriteBytes(root + "/a/b/g", 9000, 'g');
  ::sync();
  std::optional<watch::ReadCounts> counts;
  {
    // One to spare: the mount table is read, then one changed directory is
    // held open while the others are not.
    DescriptorsTaken taken(1);
    counts = watching->collector().watcher()->Answer([](int, const std::string&, int64_t) {});
  }
  ASSERT_TRUE(counts.has_value());
  EXPECT_GT(counts->short_of_fds, 0U);
  EXPECT_EQ(DiskPart(watching->Body()), DiskPart(full->Body()));
}

// Options whose answers the index cannot give exactly turn watch mode off
// at start, with a warning naming them, and every answer is then the full
// scan those options ask for.
TEST(WatchTest, OptionsTheIndexCannotKeepAnswerByFullScans) {
  TempDir dir;
  const std::string root = dir.Join("tree");
  stdfs::create_directories(root + "/a/b/c");
  WriteBytes(root + "/a/b/c/f.tmp", 9000, 'f');
  WriteBytes(root + "/a/b/CACHEDIR.TAG", 10, 't');
  WriteBytes(root + "/a/g", 3000, 'g');
  struct Case {
    std::function<void(config::ScanConfig&)> set;
    const char* keys;  // as the warning names them
  };
  const Case cases[] = {
      {[](config::ScanConfig& s) { s.families = {"entries"}; }, "scan.families"},
      {[&](config::ScanConfig& s) {
         s.deeper = {{root, 3}};
       },
       "scan.deeper"},
      {[](config::ScanConfig& s) { s.max_series = 1; }, "scan.max_series"},
      {[](config::ScanConfig& s) { s.top_owners = 2; }, "scan.top_owners"},
      {[](config::ScanConfig& s) { s.exclude_patterns = {"*.tmp"}; }, "scan.exclude_patterns"},
      {[](config::ScanConfig& s) { s.exclude_if_present = {"CACHEDIR.TAG"}; },
       "scan.exclude_if_present"},
      {[](config::ScanConfig& s) { s.families = {"latest_mtime"}, s.top_owners = 1; },
       "scan.families, scan.top_owners"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    config::ScanConfig plain;
    plain.audit_every = 0;
    c.set(plain);
    config::ScanConfig watching = plain;
    watching.watch = true;
    spacetally::testing::LogCapture log;
    Service watched(root, watching);
    EXPECT_EQ(watched.collector().watcher(), nullptr);
    EXPECT_NE(log.text().find(std::string("msg=\"scan.watch is off: it cannot be combined with ") +
                              c.keys + "\"\n"),
              std::string::npos)
        << log.text();
    Service full(root, plain);
    EXPECT_EQ(watched.Body(), full.Body());
  }
}

}  // namespace
}  // namespace spacetally::metrics
