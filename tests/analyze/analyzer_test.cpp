/*
 * Checks the analyzer against real directory trees, then against filesystems and threads that fail
 * or stall. Most tests build a tree, scan it through Analyze, aggregate it with UpdateStats and
 * compare sizes, counts and flags with figures worked out from the files written. Cases that need
 * lost privileges, a low descriptor limit or a private mount run as DISABLED_ tests in a child
 * process that a parent test starts. The logger and the counters of stuck threads belong to the
 * whole process, so tests clear the captured log first and wait for stuck threads to end before
 * they finish.
 */
#include "analyze/analyzer.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "analyze/memory.h"
#include "fault_os.h"
#include "logger/logger.h"
#include "stall_fs.h"
#include "support.h"

namespace spacetally::analyze {
namespace {

using spacetally::testing::TempDir;

// Collects the messages the analyzer logs.
class LogCapture final : public logger::Writer, public logger::Layout {
 public:
  // The capture is created on the first call and never deleted, so the logger can go on writing to
  // it until the process ends. Later calls only empty it, which drops what earlier tests logged.
  static LogCapture& Install() {
    static LogCapture* c = [] {
      auto* cap = new LogCapture;
      logger::Default().SetOutput(cap);
      // The logger takes ownership of its layout. It gets a small Forward, because owning the
      // capture itself would let it delete the object that is also its output.
      logger::Default().SetLayout(std::unique_ptr<logger::Layout>(new Forward(cap)));
      logger::Default().SetThreshold(logger::Level::kInfo);
      return cap;
    }();
    c->Clear();
    return *c;
  }
  std::pair<size_t, Error> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {line.size(), Error()};
  }
  // Only the message is kept, so tests can compare whole lines without a time or level in them.
  void Format(const logger::Entry& e, std::string& out) const override { out.assign(e.message); }
  // Returns a copy, so the caller can sort or search it while other threads still log.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  struct Forward final : logger::Layout {
    explicit Forward(LogCapture* c) : c(c) {}
    void Format(const logger::Entry& e, std::string& out) const override { c->Format(e, out); }
    LogCapture* c;
  };
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Totals are not aggregated yet in the result; a test that reads them calls UpdateStats first. An
// analysis that cannot start has no value to return here, so tests of that case use
// AnalyzeThrough.
std::shared_ptr<Dir> Analyze(const std::string& path, bool follow = false,
                             common::ShouldDirBeIgnored ignore = {},
                             common::CurrentProgress* progress = nullptr, bool constant_gc = true,
                             const AnalyzerOptions& options = {}) {
  auto a = CreateAnalyzer(options);
  a->SetFollowSymlinks(follow);
  auto top = a->AnalyzeDir(path, std::move(ignore), constant_gc).value();
  if (progress) *progress = a->GetProgress();
  return top;
}

// Watches the subdirectory scans of the analyses it gives its options to:
// the most that hold a slot at once, and the most directory descriptors held
// for pending subdirectories when one starts.
class ScanWatch final {
 public:
  // Each scan first waits `pause`, holding its slot.
  explicit ScanWatch(std::chrono::milliseconds pause = {}) : pause_(pause) {}
  // The callback holds a pointer to this watch, so the watch must outlive every analysis run with
  // these options. Several analyses given options from one watch add up in the same counters.
  AnalyzerOptions Options() {
    AnalyzerOptions options;
    options.on_scan = [this] {
      // fetch_add returns the count before this scan, hence the + 1.
      Raise(max_scans_, scans_.fetch_add(1) + 1);
      Raise(max_held_fds_, HeldFds());
      if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
      scans_.fetch_sub(1);
    };
    return options;
  }
  size_t max_scans() const { return max_scans_.load(); }
  size_t max_held_fds() const { return max_held_fds_.load(); }

 private:
  static void Raise(std::atomic<size_t>& max, size_t seen) {
    size_t old = max.load();
    // A failed exchange reloads `old`, so the loop ends either when this value is stored or when
    // another thread has stored one at least as large.
    while (seen > old && !max.compare_exchange_weak(old, seen)) {
    }
  }

  const std::chrono::milliseconds pause_;
  std::atomic<size_t> scans_{0};
  std::atomic<size_t> max_scans_{0};
  std::atomic<size_t> max_held_fds_{0};
};

// Returns null when the directory has no such entry, which tests use to show that something was
// left out.
fs::Item* Child(fs::Item* dir, std::string_view name) {
  fs::Files files = dir->GetFiles();
  auto [i, ok] = files.FindByName(name);
  return ok ? files[i] : nullptr;
}

std::vector<std::string> Names(fs::Item* dir) {
  std::vector<std::string> names;
  for (fs::Item* i : dir->GetFiles()) names.emplace_back(i->GetName());
  return names;
}

// The ASSERT macros return only from this helper, so a failure here marks the test as failed but
// does not stop it.
void MakeSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly smaller, which leaves room for the terminating zero that strcpy adds.
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
  ::close(fd);
}

// The count includes the descriptor that opendir itself uses, so only the comparison of two calls
// means anything.
size_t OpenFds() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

struct stat Lstat(const std::string& p) {
  // Zeroed first, so a failed lstat returns all zeros and the comparison in the test fails instead
  // of reading garbage.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

TEST(Analyzer, EntryKindsFlagsAndOrder) {
  TempDir tmp;
  const std::string r = tmp.Join("root");
  tmp.WriteFile("root/b", "0123456789");
  tmp.WriteFile("root/a", "hello");
  tmp.WriteFile("root/d1/x", std::string(5000, 'x'));
  tmp.WriteFile("root/d2/y", "");
  tmp.WriteFile("root/d2/deeper/z", "zz");
  ASSERT_EQ(::mkdir((r + "/empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((r + "/fifo").c_str(), 0644), 0);
  MakeSocket(r + "/sock");
  ASSERT_EQ(::symlink("a", (r + "/link_file").c_str()), 0);
  ASSERT_EQ(::symlink("d1", (r + "/link_dir").c_str()), 0);
  // Two kinds of hard link for the aggregation below: "hard" shares the inode of "a" in one
  // directory, "x_again" shares that of d1/x across two sibling directories.
  ASSERT_EQ(::link((r + "/a").c_str(), (r + "/hard").c_str()), 0);
  ASSERT_EQ(::link((r + "/d1/x").c_str(), (r + "/d2/x_again").c_str()), 0);
  // Making a device node needs privileges, so "dev" joins the tree and the expectations only for
  // root.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::mknod((r + "/dev").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  }

  common::CurrentProgress progress;
  std::shared_ptr<Dir> top = Analyze(r, false, {}, &progress);

  EXPECT_EQ(top->GetName(), "root");
  EXPECT_EQ(top->BasePath(), tmp.path());
  EXPECT_EQ(top->GetPath(), r);
  EXPECT_EQ(top->GetFlag(), U' ');

  // Files in name order, then the directories in the order their scans ended.
  std::vector<std::string> names = Names(top.get());
  // The three directories come last. Their order depends on which scan ended first, so they are
  // compared as a set.
  std::vector<std::string> files(names.begin(), names.end() - 3);
  std::vector<std::string> want_files = {"a", "b", "fifo", "hard", "link_dir", "link_file", "sock"};
  // "dev" sorts after "a" and "b", which is index 2.
  if (root) want_files.insert(want_files.begin() + 2, "dev");
  EXPECT_EQ(files, want_files);
  std::set<std::string> dirs(names.end() - 3, names.end());
  EXPECT_EQ(dirs, (std::set<std::string>{"d1", "d2", "empty"}));

  // These are values from before aggregation: d1 holds 5000 bytes in x and still shows size 0. A
  // symbolic link's size is the length of its target, so "d1" gives 2.
  struct Want {
    const char* name;
    char32_t flag;
    std::string_view type;
    int64_t size;
  } wants[] = {
      {"a", U' ', "File", 5},          {"fifo", U' ', "File", 0},    {"sock", U'@', "Other", 0},
      {"link_file", U'@', "Other", 1},  // the link itself: its target "a"
      {"link_dir", U'@', "Other", 2},   // never entered
      {"empty", U'e', "Directory", 0}, {"d1", U' ', "Directory", 0},
  };
  for (const Want& w : wants) {
    fs::Item* i = Child(top.get(), w.name);
    ASSERT_NE(i, nullptr) << w.name;
    EXPECT_EQ(i->GetFlag(), w.flag) << w.name;
    EXPECT_EQ(i->GetType(), w.type) << w.name;
    EXPECT_EQ(i->GetSize(), w.size) << w.name;
    EXPECT_EQ(i->GetParent(), top.get());
  }
  if (root) {
    EXPECT_EQ(Child(top.get(), "dev")->GetFlag(), U' ');
  }
  // A directory counts itself as one item.
  EXPECT_EQ(Child(top.get(), "empty")->GetItemCount(), 1);
  EXPECT_TRUE(Child(top.get(), "empty")->GetFiles().empty());
  // The inode is recorded for files with more than one link; "b" has a single name and shows 0.
  EXPECT_EQ(Child(top.get(), "hard")->GetMultiLinkedInode(), Lstat(r + "/a").st_ino);
  EXPECT_EQ(Child(top.get(), "b")->GetMultiLinkedInode(), 0u);
  fs::Item* x = Child(Child(top.get(), "d1"), "x");
  EXPECT_EQ(x->GetPath(), r + "/d1/x");
  // st_blocks counts units of 512 bytes whatever the filesystem's block size.
  EXPECT_EQ(x->GetUsage(), Lstat(r + "/d1/x").st_blocks * 512);
  EXPECT_EQ(x->GetMtime().Sec(), Lstat(r + "/d1/x").st_mtim.tv_sec);
  EXPECT_EQ(Child(top.get(), "d1")->GetMtime().Nsec(), Lstat(r + "/d1").st_mtim.tv_nsec);
  EXPECT_EQ(Child(Child(Child(top.get(), "d2"), "deeper"), "z")->GetPath(), r + "/d2/deeper/z");

  // The terms are the top's own entries, d1/x, the three entries of d2 (y, deeper, x_again) and
  // deeper/z. The top itself is not counted, which is why the item count after aggregation is one
  // higher.
  EXPECT_EQ(progress.item_count, static_cast<int64_t>(names.size()) + 1 + 3 + 1);
  // In order: a, b, hard, link_file, link_dir, x, x_again and z, together 10025. Progress adds up
  // every name it meets, so both names of a linked file count here.
  EXPECT_EQ(progress.total_size, 5 + 10 + 5 + 1 + 2 + 5000 + 5000 + 2);

  // Aggregation over the real tree: the hard link in the same directory and
  // the one across the siblings d1 and d2 are counted once.
  fs::HardLinkedItems links;
  top->UpdateStats(links);
  const int64_t x_usage = x->GetUsage();
  fs::Item* d1 = Child(top.get(), "d1");
  fs::Item* d2 = Child(top.get(), "d2");
  EXPECT_EQ(Child(top.get(), "hard")->GetFlag(), U'H');
  EXPECT_EQ(Child(top.get(), "a")->GetFlag(), U'H');
  EXPECT_EQ(x->GetFlag(), U'H');
  // Three directories at 4096 each, the shared file once, then the contents of "deeper" and y.
  // Usage of "deeper" already includes its own 4096, so that is taken off again.
  EXPECT_EQ(d1->GetUsage() + d2->GetUsage(), 4096 * 3 + x_usage + Child(d2, "deeper")->GetUsage() -
                                                 4096 + Child(d2, "y")->GetUsage())
      << "the shared inode in one of them only";
  // Starts with the top directory's own 4096; "hard" is skipped because its inode was already
  // counted under "a".
  int64_t sum = 4096;
  for (fs::Item* i : top->GetFiles()) sum += i == Child(top.get(), "hard") ? 0 : i->GetUsage();
  EXPECT_EQ(top->GetUsage(), sum);
  EXPECT_EQ(top->GetItemCount(), progress.item_count + 1);
}

TEST(Analyzer, FollowingSymlinks) {
  LogCapture& log = LogCapture::Install();
  TempDir tmp;
  const std::string r = tmp.Join("root");
  tmp.WriteFile("root/target", std::string(3000, 't'));
  tmp.WriteFile("root/sub/inner", "i");
  ASSERT_EQ(::symlink("target", (r + "/to_file").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (r + "/to_dir").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (r + "/dangling").c_str()), 0);
  // Each of the two links points at the other, so following either one never reaches a file.
  ASSERT_EQ(::symlink("loop2", (r + "/loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", (r + "/loop2").c_str()), 0);

  std::shared_ptr<Dir> off = Analyze(r, false);
  EXPECT_EQ(off->GetFlag(), U' ');
  EXPECT_EQ(Child(off.get(), "to_file")->GetFlag(), U'@');
  // Six is the length of the text "target", not the size of the file it names.
  EXPECT_EQ(Child(off.get(), "to_file")->GetSize(), 6);
  EXPECT_NE(Child(off.get(), "dangling"), nullptr);
  // Without following, links are not resolved, so even the dangling and looping ones give no
  // message.
  EXPECT_TRUE(log.Lines().empty());

  std::shared_ptr<Dir> on = Analyze(r, true);
  fs::Item* to_file = Child(on.get(), "to_file");
  ASSERT_NE(to_file, nullptr);
  EXPECT_EQ(to_file->GetFlag(), U' ');
  EXPECT_EQ(to_file->GetSize(), 3000);
  EXPECT_EQ(to_file->GetUsage(), Lstat(r + "/target").st_blocks * 512);
  EXPECT_EQ(to_file->GetMtime(), Child(on.get(), "target")->GetMtime());
  fs::Item* to_dir = Child(on.get(), "to_dir");
  ASSERT_NE(to_dir, nullptr);
  EXPECT_EQ(to_dir->GetFlag(), U'@') << "a link to a directory is never entered";
  EXPECT_FALSE(to_dir->IsDir());
  // When following is on, a link that cannot be resolved is left out of the tree, and the
  // directory holding it carries the error flag.
  EXPECT_EQ(Child(on.get(), "dangling"), nullptr);
  EXPECT_EQ(Child(on.get(), "loop1"), nullptr);
  EXPECT_EQ(on->GetFlag(), U'!');
  std::vector<std::string> lines = log.Lines();
  // Sorting makes the check independent of the order in which the links were met; capital E sorts
  // before lower-case l.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "EvalSymlinks: too many links", "EvalSymlinks: too many links",
                       "lstat " + r + "/missing: no such file or directory"}));
}

TEST(Analyzer, IgnoredDirectoryIsLeftOutButCounted) {
  TempDir tmp;
  const std::string r = tmp.Join("root");
  tmp.WriteFile("root/skip/big", std::string(10000, 'b'));
  tmp.WriteFile("root/keep/skip/small", "s");
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> asked;
  common::CurrentProgress progress;
  auto top = Analyze(
      r, false,
      [&](std::string_view name, std::string_view path) {
        // Scan threads may ask about different directories at the same time, so the record needs a
        // lock.
        std::lock_guard lock(mu);
        asked.emplace_back(name, path);
        return path == r + "/skip";
      },
      &progress);
  EXPECT_EQ(Names(top.get()), std::vector<std::string>{"keep"});
  ASSERT_NE(Child(Child(top.get(), "keep"), "skip"), nullptr) << "only the exact path is skipped";
  std::sort(asked.begin(), asked.end());
  // Each directory is asked about once, and nothing below the skipped one appears. The pairs sort
  // by name and then by path, so the nested "skip" comes before the top one.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{
                       {"keep", r + "/keep"}, {"skip", r + "/keep/skip"}, {"skip", r + "/skip"}}));
  // Two entries in the top, one in keep and one in keep/skip make four. The 10000 bytes of
  // skip/big are missing from the size, which is just the one byte of "small".
  EXPECT_EQ(progress.item_count, 2 + 1 + 1) << "the skipped directory is still a listed entry";
  EXPECT_EQ(progress.total_size, 1);
}

TEST(Analyzer, RootOfTheFilesystem) {
  // Every directory below "/" left out: only "/" itself is listed.
  auto top = Analyze("/", false, [](std::string_view, std::string_view) { return true; });
  EXPECT_EQ(top->GetName(), "/");
  EXPECT_EQ(top->BasePath(), "/");
  EXPECT_EQ(top->GetPath(), "/");
  for (fs::Item* i : top->GetFiles()) {
    // The root's path already ends in a slash, so children must not get a second one.
    EXPECT_EQ(i->GetPath(), "/" + std::string(i->GetName()));
  }
}

// The checks of an unreadable directory, run where the process cannot read it.
void CheckUnreadable(const std::string& r) {
  LogCapture& log = LogCapture::Install();
  auto top = Analyze(r);
  fs::Item* priv = Child(top.get(), "private");
  ASSERT_NE(priv, nullptr);
  EXPECT_EQ(priv->GetFlag(), U'!');
  EXPECT_TRUE(priv->GetFiles().empty());
  EXPECT_FALSE(priv->GetMtime().IsZero()) << "its own status is still readable";
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"open " + r + "/private: permission denied"});
  fs::HardLinkedItems links;
  top->UpdateStats(links);
  // The two error flags differ: '!' marks the directory that could not be read, '.' marks a parent
  // with such a directory below it, and the parent gets it during aggregation.
  EXPECT_EQ(top->GetFlag(), U'.');
  EXPECT_EQ(Child(top.get(), "ok")->GetFlag(), U'e');

  // A root that does not exist still gives a result: one flagged directory that counts only
  // itself.
  auto gone = Analyze(r + "/nonexistent");
  EXPECT_EQ(gone->GetFlag(), U'!');
  EXPECT_EQ(gone->GetItemCount(), 1);
}

// Runs the child case `name` (see RunChildCase); it must pass.
void RunChild(const std::string& name, const std::string& env, std::function<bool()> prepare) {
  // The environment entry is a "NAME=value" string, and the child case finds its tree through
  // getenv.
  EXPECT_EQ(spacetally::testing::RunChildCase(name, {env}, prepare), 0)
      << name << " failed (" << spacetally::testing::kChildNotPrepared << "/"
      << spacetally::testing::kChildNotStarted << ": could not start it)";
}

// The child of Analyzer.UnreadableDirectory, without privileges.
TEST(AnalyzerUnprivilegedChild, DISABLED_Unreadable) {
  // The DISABLED_ prefix keeps an ordinary run from executing this case; only the parent test,
  // which sets the variable, starts it.
  const char* dir = std::getenv("SPACETALLY_UNREADABLE_DIR");
  ASSERT_NE(dir, nullptr);
  CheckUnreadable(dir);
}

TEST(Analyzer, UnreadableDirectory) {
  TempDir tmp;
  const std::string r = tmp.Join("root");
  tmp.WriteFile("root/private/secret", "s");
  ASSERT_EQ(::mkdir((r + "/ok").c_str(), 0755), 0);
  // The mode is removed only after the file inside has been written, since an unprivileged user
  // could no longer create it afterwards. It is restored once the checks are done.
  ASSERT_EQ(::chmod((r + "/private").c_str(), 0), 0);
  if (::geteuid() != 0) {
    CheckUnreadable(r);
    ::chmod((r + "/private").c_str(), 0755);
    return;
  }
  // Root reads a 000 directory anyway: run the checks in a child that gave
  // up its privileges. fexecve needs no search permission on the build tree.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  RunChild("AnalyzerUnprivilegedChild.DISABLED_Unreadable", "SPACETALLY_UNREADABLE_DIR=" + r, [] {
    // The order matters: after setuid the process would no longer be allowed to change its groups.
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
  });
  ::chmod((r + "/private").c_str(), 0755);
}

// Builds `width` directories of `width` subdirectories each.
void MakeBushyTree(const std::string& r, int width) {
  // A width of 8 gives 8 + 64 directories and no files, so every item found below the top is a
  // scan of its own.
  for (int i = 0; i < width; ++i) {
    std::string d = r + "/d" + std::to_string(i);
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    for (int j = 0; j < width; ++j) {
      ASSERT_EQ(::mkdir((d + "/s" + std::to_string(j)).c_str(), 0755), 0);
    }
  }
}

TEST(Analyzer, ScansNeverExceedTheSlotsEvenWhenAnalysesOverlap) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp.Join("b").c_str(), 0755), 0);
  MakeBushyTree(tmp.Join("a"), 8);
  MakeBushyTree(tmp.Join("b"), 8);
  // Slow every scan down so that they pile up on the slots.
  ScanWatch watch(std::chrono::milliseconds(2));
  std::shared_ptr<Dir> ta, tb;
  // As the collector runs them: with the memory pressure control engaged.
  std::thread other(
      [&] { ta = Analyze(tmp.Join("a"), false, {}, nullptr, false, watch.Options()); });
  // Both analyses take options from the same watch, so the maximum it records covers the two
  // together.
  tb = Analyze(tmp.Join("b"), false, {}, nullptr, false, watch.Options());
  other.join();
  // Equality checks both directions: the limit is held across analyses, and the slowed scans
  // really did fill every slot.
  EXPECT_EQ(watch.max_scans(), ScanSlots()) << "all slots used, none more";
  EXPECT_EQ(ScanSlots(), 3 * UsableProcessors());
  for (auto* t : {ta.get(), tb.get()}) {
    fs::HardLinkedItems links;
    t->UpdateStats(links);
    EXPECT_EQ(t->GetItemCount(), 1 + 8 + 64) << "each analysis is complete";
  }
}

// Takes the chain apart from the bottom, climbing back with "..": the
// support library's tree removal recurses as deep as the tree.
void RemoveChain(const std::string& dir, int depth) {
  // First walks down to the deepest directory. A failed open leaves fd negative, which ends the
  // loop and is caught by the assertion below it.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < depth && fd >= 0; ++i) {
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  ::unlinkat(fd, "leaf", 0);
  for (int i = 0; i < depth; ++i) {
    // The parent is opened before the child is closed, because the child is the only way to find
    // it. Each step uses a single name, so no path ever grows long.
    int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(up, 0);
    ASSERT_EQ(::unlinkat(up, "d", AT_REMOVEDIR), 0);
    fd = up;
  }
  ::close(fd);
}

// A temporary folder in memory when the host has one: the big trees below
// cost seconds of journal work on a busy disk and tell nothing more there.
std::unique_ptr<TempDir> BigTempDir() {
  const char* old = std::getenv("TMPDIR");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  struct stat st {};
  // Memory is used only if the folder exists, is a directory and is writable; otherwise the usual
  // temporary folder serves.
  bool shm = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0;
  if (shm) ::setenv("TMPDIR", "/dev/shm", 1);
  auto dir = std::make_unique<TempDir>();
  // The variable is put back at once, so that later tests are unaffected. One that was not set
  // before is removed instead of being set to an empty string.
  if (shm) old ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
  return dir;
}

// A chain of `depth` directories "d" below `dir`, with a file "leaf" at the
// bottom; built one level at a time, since its paths outgrow PATH_MAX.
void MakeChain(const std::string& dir, int depth) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  // One check covers both calls: a failed openat returns -1, and closing that fails as well.
  ASSERT_EQ(::close(::openat(fd, "leaf", O_CREAT | O_WRONLY, 0644)), 0);
  ::close(fd);
}

TEST(Analyzer, DeepChainBeyondPathMax) {
  constexpr int kDepth = 100000;
  auto big = BigTempDir();
  TempDir& tmp = *big;
  MakeChain(tmp.path(), kDepth);
  // Counted after the chain is built, when the descriptors used for building are closed again.
  const size_t fds = OpenFds();
  {
    auto top = Analyze(tmp.path());
    fs::HardLinkedItems links;
    top->UpdateStats(links);
    // The top, the directories of the chain and the leaf.
    EXPECT_EQ(top->GetItemCount(), 1 + kDepth + 1);
    EXPECT_EQ(top->GetFlag(), U' ') << "nothing failed on the way down";
    fs::Item* cur = top.get();
    while (!cur->GetFiles().empty()) cur = cur->GetFiles()[0];
    EXPECT_EQ(cur->GetName(), "leaf");
    std::string path = cur->GetPath();
    EXPECT_GT(path.size(), size_t{PATH_MAX});
    // Each level adds the two characters "/d", and "/leaf" adds five: 200005 characters beyond the
    // temporary folder's own path.
    EXPECT_EQ(path.size(), tmp.path().size() + 2 * kDepth + 5);
    std::string json;
    // Encoding walks the same 100000 levels, so it must cope with the depth too.
    EXPECT_TRUE(top->EncodeJSON(json, true).ok());
  }
  // Compared after the tree is gone, so that a descriptor held by either the scan or the result
  // would show up.
  EXPECT_EQ(OpenFds(), fds);
  RemoveChain(tmp.path(), kDepth);
}

// A comb: a chain of `depth` directories "z", each also holding 16 empty
// directories. The chain sorts last, so the depth-first scan follows it first
// while every level's side branches wait for their parent's descriptor.
constexpr int kCombDepth = 4000;
// Each level holds 16 side directories and one "z", so the comb has 4000 * 17 = 68000 directories
// below its root.
constexpr int kCombTeeth = 16;

void MakeComb(const std::string& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kCombDepth; ++i) {
    for (int t = 0; t < kCombTeeth; ++t) {
      char name[8];
      // Names run from e00 to e15, which all sort before "z"; three characters and the terminator
      // fit easily into the buffer.
      std::snprintf(name, sizeof name, "e%02d", t);
      ASSERT_EQ(::mkdirat(fd, name, 0755), 0);
    }
    ASSERT_EQ(::mkdirat(fd, "z", 0755), 0);
    int next = ::openat(fd, "z", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
}

// The child of Analyzer.CombUnderALowDescriptorLimit, with RLIMIT_NOFILE at
// 256.
TEST(AnalyzerLowFdLimitChild, DISABLED_TwoCombsAtOnce) {
  const char* dir = std::getenv("SPACETALLY_COMB_DIR");
  ASSERT_NE(dir, nullptr);
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  // Makes sure that the limit set by the parent's callback is really in force; without it the rest
  // would prove nothing.
  ASSERT_EQ(rl.rlim_cur, 256u);
  LogCapture& log = LogCapture::Install();
  ScanWatch watch;
  std::shared_ptr<Dir> a, b;
  // As two scrapes run them: with the memory pressure control engaged.
  std::thread other([&] { a = Analyze(dir, false, {}, nullptr, false, watch.Options()); });
  b = Analyze(dir, false, {}, nullptr, false, watch.Options());
  other.join();
  for (const auto& top : {a, b}) {
    fs::HardLinkedItems links;
    top->UpdateStats(links);
    // 68001 directories at 4096 bytes each, which is the 278532096 spelled out below. A subtree
    // lost for want of a descriptor would lower the sum.
    EXPECT_EQ(top->GetUsage(), int64_t{4096} * (1 + kCombDepth * (kCombTeeth + 1)));
    EXPECT_EQ(top->GetUsage(), 278'532'096);
    EXPECT_EQ(top->GetItemCount(), 1 + kCombDepth * (kCombTeeth + 1));
    EXPECT_EQ(top->GetFlag(), U' ') << "no subtree was dropped";
  }
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});
  EXPECT_LE(watch.max_held_fds(), HeldFdLimit());
  // A maximum of zero would mean that the watch never saw a held descriptor, and the upper bound
  // above would then hold for no reason.
  EXPECT_GT(watch.max_held_fds(), size_t{0});
  EXPECT_LT(HeldFdLimit(), size_t{256});
}

TEST(Analyzer, CombUnderALowDescriptorLimit) {
  auto big = BigTempDir();
  ASSERT_EQ(::chmod(big->path().c_str(), 0755), 0);
  MakeComb(big->path());
  RunChild("AnalyzerLowFdLimitChild.DISABLED_TwoCombsAtOnce", "SPACETALLY_COMB_DIR=" + big->path(),
           [] {
             // Soft and hard limit are lowered together, so that the soft limit cannot simply be
             // raised again to a higher hard one.
             rlimit rl{256, 256};
             return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
           });
}

TEST(Analyzer, WideDirectoryAndNoDescriptorLeaks) {
  constexpr int kWide = 100000;
  auto big = BigTempDir();
  TempDir& tmp = *big;
  {
    ASSERT_EQ(::mkdir(tmp.Join("w").c_str(), 0755), 0);
    int fd = ::open(tmp.Join("w").c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < kWide; ++i) {
      // Creating relative to the directory's descriptor saves resolving the full path 100000
      // times.
      std::string name = "f" + std::to_string(i);
      ASSERT_EQ(::close(::openat(fd, name.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    }
    ::close(fd);
  }
  // Names no listing hides: newlines, quotes, backslashes, invalid UTF-8, 255 bytes.
  const std::vector<std::string> odd = {"new\nline", "q\"uote", "back\\slash", "bad\xff\xfe",
                                        std::string(255, 'n')};
  for (const std::string& n : odd) tmp.WriteFile("w/" + n, "o");
  const size_t fds = OpenFds();
  auto top = Analyze(tmp.Join("w"));
  EXPECT_EQ(OpenFds(), fds);
  // The 100000 plain names plus the five odd ones.
  ASSERT_EQ(top->GetFiles().Len(), kWide + odd.size());
  std::vector<std::string> names = Names(top.get());
  // std::string compares characters as unsigned bytes, so a name with \xff sorts after its ASCII
  // neighbours, and the analyzer must order names the same way.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << "byte order";
  for (const std::string& n : odd) {
    ASSERT_NE(Child(top.get(), n), nullptr);
    EXPECT_EQ(Child(top.get(), n)->GetPath(), tmp.Join("w/" + n));
  }
}

// A read that leaves the listing buffer part empty ends a listing only where
// the filesystem makes that certain: every size of directory is listed whole
// on the disk's filesystem and in memory, kept or folded.
TEST(Analyzer, ListingsAreWholeOnDiskAndInMemory) {
  struct Shape {
    std::string dir;
    int entries;
    size_t name_len;
  };
  // The shapes grow from nothing to several reads: 150 names of 24 bytes take 3600 bytes before
  // any per-entry overhead, and 600 names of 255 take 153000, more than two full buffers.
  const std::vector<Shape> shapes = {
      {"empty", 0, 8},
      {"one-block", 9, 8},
      {"two-blocks", 150, 24},   // past one 4 KiB block on disk
      {"many-reads", 600, 255},  // past the 64 KiB listing buffer
  };
  TempDir disk;
  auto memory = BigTempDir();
  for (const TempDir* root : {&disk, memory.get()}) {
    ASSERT_EQ(::mkdir(root->Join("top").c_str(), 0755), 0);
    for (const Shape& s : shapes) {
      const std::string dir = root->Join("top/" + s.dir);
      ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
      for (int i = 0; i < s.entries; ++i) {
        std::string name = std::to_string(i);
        // Pads the number up to the wanted length. Numbers here have at most three digits and the
        // filler is no digit, so the names stay distinct: 7 gives "7xxxxxxx" and 77 gives
        // "77xxxxxx".
        name.resize(s.name_len, 'x');
        ASSERT_EQ(::close(::open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644)), 0);
      }
    }
    // Without a kept depth the full tree stays in memory. With a depth of 1 the shape directories
    // remain, and their files survive only in the totals.
    for (std::optional<uint32_t> keep : {std::optional<uint32_t>(), std::optional<uint32_t>(1)}) {
      AnalyzerOptions options;
      options.keep_depth = keep;
      auto top = Analyze(root->Join("top"), false, {}, nullptr, true, options);
      fs::HardLinkedItems links;
      top->UpdateStats(links);
      int64_t files = 0;
      for (const Shape& s : shapes) files += s.entries;
      // 1 top, 4 directories and 0 + 9 + 150 + 600 files make 764, and folding must not change
      // that.
      EXPECT_EQ(top->GetItemCount(), 1 + static_cast<int64_t>(shapes.size()) + files)
          << root->path() << (keep ? " folded" : " kept");
      // A folded directory has no file items to list, so the length of each listing is checked on
      // the full tree alone.
      if (!keep) {
        for (const Shape& s : shapes) {
          ASSERT_NE(Child(top.get(), s.dir), nullptr);
          EXPECT_EQ(Child(top.get(), s.dir)->GetFiles().Len(), static_cast<size_t>(s.entries))
              << root->path() << " " << s.dir;
        }
      }
    }
  }
}

// ---- Folding below a kept depth ----

// One reported item: what a scrape reads of entries at depths 1 and 2.
struct Sample {
  std::string path;
  int64_t usage, size, count;
  fs::Time mtime;
  char32_t flag;
  std::vector<OwnerBytes> owners;  // by uid
  // The optional families' totals (Dir::entries, Dir::apparent), and
  // whether the directory's own status was read; a file's own values.
  int64_t entries, apparent;
  bool read;
  // Compares all fields, the owner list included. Since vectors compare in order, Samples sorts
  // the owners by uid before storing them.
  bool operator==(const Sample&) const = default;
};

// GoogleTest prints values through this operator, so a mismatch shows the figures instead of raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Sample& s) {
  return os << s.path << " usage " << s.usage << " size " << s.size << " count " << s.count
            << " entries " << s.entries << " apparent " << s.apparent
            << (s.read ? "" : " (status not read)") << " mtime " << s.mtime.Sec() << "."
            << s.mtime.Nsec() << " flag '" << static_cast<char>(s.flag) << "' owners";
  for (const OwnerBytes& o : s.owners) os << " " << o.uid << ":" << o.usage;
  return os;
}

// The top and every item at depths 1 and 2, by path, after aggregation.
std::map<std::string, Sample> Samples(const std::string& root, std::optional<uint32_t> keep) {
  AnalyzerOptions options;
  options.keep_depth = keep;
  options.record_owners = true;
  auto a = CreateAnalyzer(options);
  std::shared_ptr<Dir> top = a->AnalyzeDir(root, {}, true).value();
  fs::HardLinkedItems links;
  top->UpdateStats(links);
  // The owners are keyed by tree node and reach down to depth 2, the same depth as the samples
  // taken below.
  auto owners = OwnerUsage(*top, 2);
  std::map<std::string, Sample> out;
  auto add = [&](fs::Item* i) {
    // An item without an entry in the map gets an empty list here, so it still compares properly.
    std::vector<OwnerBytes> by_uid = owners[Node::From(i)];
    std::sort(by_uid.begin(), by_uid.end(), [](auto& x, auto& y) { return x.uid < y.uid; });
    // Null for anything that is not a directory. A file then stands for one entry with its own
    // size as apparent size, and its status counts as read.
    const Dir* d = Dir::From(i);
    out[i->GetPath()] = {i->GetPath(),
                         i->GetUsage(),
                         i->GetSize(),
                         i->GetItemCount(),
                         i->GetMtime(),
                         i->GetFlag(),
                         std::move(by_uid),
                         d != nullptr ? d->entries() : 1,
                         d != nullptr ? d->apparent() : i->GetSize(),
                         d == nullptr || d->status_read()};
  };
  add(top.get());
  for (fs::Item* c : top->GetFiles()) {
    add(c);
    for (fs::Item* g : c->GetFiles()) {
      add(g);
      // With a kept depth, items at depth 2 must be leaves; the full tree may go on below them.
      if (keep) {
        EXPECT_TRUE(g->GetFiles().empty()) << "nothing kept below depth 2";
      }
    }
  }
  return out;
}

void Link(const std::string& from, const std::string& to) {
  ASSERT_EQ(::link(from.c_str(), to.c_str()), 0) << to;
}

// Trees that folding must total exactly like the full tree. Paths that may
// swap a linked file's size from one scan to the next (links in two
// directories whose scans race) are compared by their sum.
struct FoldFixture {
  std::string name;
  std::function<void(TempDir&, const std::string&)> build;
  std::vector<std::string> racy;  // relative to the fixture's root
  char32_t top_flag = U' ';
};

// The position in this list names the fixture's folder ("f0", "f1" and so on). A child process
// builds the same list and so finds the trees that its parent created.
const std::vector<FoldFixture>& FoldFixtures() {
  static const std::vector<FoldFixture> fixtures = {
      {"links within one depth-2 entry",
       [](TempDir& t, const std::string& r) {
         // All names of this inode lie below /a/b. Whichever scan meets it first, the total of
         // /a/b is the same, so nothing is marked racy.
         t.WriteFile(r + "/a/b/x/y/f", std::string(5000, 'x'));
         Link(t.Join(r + "/a/b/x/y/f"), t.Join(r + "/a/b/x/g"));
         t.WriteFile(r + "/a/b/z/h", "h");
         Link(t.Join(r + "/a/b/x/y/f"), t.Join(r + "/a/b/z/f3"));
         t.WriteFile(r + "/a/c/file", "c");
       },
       {}},
      {"links across two depth-2 entries",
       [](TempDir& t, const std::string& r) {
         // The two names lie in different depth-2 entries, so the 9000 bytes may land in either
         // /a/b or /a/c. Their parent /a contains both and stays exact.
         t.WriteFile(r + "/a/b/deep/er/f", std::string(9000, 'x'));
         t.WriteFile(r + "/a/c/deep/g0", "g");
         Link(t.Join(r + "/a/b/deep/er/f"), t.Join(r + "/a/c/deep/g"));
         t.WriteFile(r + "/a/own", "o");
       },
       {"/a/b", "/a/c"}},
      {"link between a depth-1 file and a deep file",
       [](TempDir& t, const std::string& r) {
         t.WriteFile(r + "/top-file", std::string(7000, 'x'));
         t.WriteFile(r + "/a/b/c/d/other", "o");
         Link(t.Join(r + "/top-file"), t.Join(r + "/a/b/c/d/linked"));
         Link(t.Join(r + "/top-file"), t.Join(r + "/a/b/c/again"));
       },
       {}},
      {"sparse files, symbolic links, a socket-free mix and the latest time deep down",
       [](TempDir& t, const std::string& r) {
         t.WriteFile(r + "/a/b/c/sparse", "");
         // A size of 1 GiB with hardly any blocks behind it, so a mix-up of size and usage in the
         // folded totals would be plain to see.
         ASSERT_EQ(::truncate(t.Join(r + "/a/b/c/sparse").c_str(), int64_t{1} << 30), 0);
         t.WriteFile(r + "/a/b/c/d/e/newest", "n");
         // The access time is left alone. The modification time is later than any other in the
         // tree, so it must reach the kept ancestors although its file is folded away.
         timespec times[2] = {{0, UTIME_OMIT}, {4102444800, 123456789}};  // 2100
         ASSERT_EQ(::utimensat(AT_FDCWD, t.Join(r + "/a/b/c/d/e/newest").c_str(), times, 0), 0);
         ASSERT_EQ(::symlink("/nonexistent", t.Join(r + "/a/b/c/dangling").c_str()), 0);
         ASSERT_EQ(::symlink("..", t.Join(r + "/a/b/c/d/up").c_str()), 0);
         // This link sits at depth 2, so it is reported as an item itself, while the links further
         // down are folded.
         ASSERT_EQ(::symlink("b", t.Join(r + "/a/link-at-2").c_str()), 0);
         ASSERT_EQ(::mkdir(t.Join(r + "/a/empty").c_str(), 0755), 0);
         t.WriteFile(r + "/plain", "p");
       },
       {}},
      {"a chain deeper than PATH_MAX",
       [](TempDir& t, const std::string& r) {
         t.WriteFile(r + "/a/b/start", "s");
         // 3000 levels of "/d" take 6000 characters, more than the 4096 that Linux allows in one
         // path.
         MakeChain(t.Join(r + "/a/b"), 3000);
       },
       {}},
      {"an unreadable directory deep down",
       [](TempDir& t, const std::string& r) {
         t.WriteFile(r + "/a/b/c/private/secret", "s");
         t.WriteFile(r + "/a/b/c/open/file", "f");
         t.WriteFile(r + "/a/x/fine", "f");
         ASSERT_EQ(::chmod(t.Join(r + "/a/b/c/private").c_str(), 0), 0);
       },
       {},
       U'.'},
      {"directories listed but not searched, at depth 2 and deep down",
       [](TempDir& t, const std::string& r) {
         t.WriteFile(r + "/a/listed/f", "f");
         t.WriteFile(r + "/a/listed/sub/g", "g");
         t.WriteFile(r + "/a/b/c/listed/f", "f");
         t.WriteFile(r + "/a/b/c/listed/sub/g", "g");
         t.WriteFile(r + "/a/b/c/listed/sub2/g", "g");
         // Without the execute bit, names can be listed but neither examined nor entered. The
         // entries are therefore known while their status is not.
         ASSERT_EQ(::chmod(t.Join(r + "/a/listed").c_str(), 0644), 0);
         ASSERT_EQ(::chmod(t.Join(r + "/a/b/c/listed").c_str(), 0644), 0);
       },
       {},
       U'.'},
      {"directories larger than a block, and hard links in one directory",
       [](TempDir& t, const std::string& r) {
         for (const char* wide : {"/a/wide/", "/a/b/c/wide/"}) {
           // 120 names of at least 41 characters come to 4920 bytes or more, which no longer fit
           // into 4096.
           for (int i = 0; i < 120; ++i) {
             t.WriteFile(r + wide + std::string(40, 'n') + std::to_string(i), "");
           }
         }
         t.WriteFile(r + "/a/b/pair/one", std::string(3000, 'x'));
         Link(t.Join(r + "/a/b/pair/one"), t.Join(r + "/a/b/pair/two"));
         // The same pair of links twice: here the directory is itself a kept entry at depth 2,
         // above it is folded into its parent.
         t.WriteFile(r + "/a/pair/one", std::string(3000, 'x'));
         Link(t.Join(r + "/a/pair/one"), t.Join(r + "/a/pair/two"));
       },
       {}},
  };
  return fixtures;
}

void CompareFoldedWithFull(const std::string& base) {
  for (size_t i = 0; i < FoldFixtures().size(); ++i) {
    const FoldFixture& f = FoldFixtures()[i];
    const std::string root = base + "/f" + std::to_string(i);
    std::map<std::string, Sample> full = Samples(root, std::nullopt);
    std::map<std::string, Sample> folded = Samples(root, 2);
    // Equal sizes here, together with the lookup of each path below, mean that both scans report
    // the same set of paths.
    ASSERT_EQ(full.size(), folded.size()) << f.name;
    EXPECT_EQ(full[root].flag, f.top_flag) << f.name;
    int64_t racy_full = 0, racy_folded = 0;
    for (const auto& [path, want] : full) {
      auto got = folded.find(path);
      ASSERT_NE(got, folded.end()) << f.name << ": " << path;
      std::string rel = path.substr(root.size());
      // For racy paths only the sum over all of them is compared. If /a/b has the linked file in
      // one scan and /a/c in the other, each differs but the sum agrees.
      if (std::find(f.racy.begin(), f.racy.end(), rel) != f.racy.end()) {
        racy_full += want.usage + want.size + want.entries + want.apparent;
        racy_folded +=
            got->second.usage + got->second.size + got->second.entries + got->second.apparent;
        for (const OwnerBytes& o : want.owners) racy_full += o.usage;
        for (const OwnerBytes& o : got->second.owners) racy_folded += o.usage;
        // The item count does not depend on which directory got the shared bytes, so it must match
        // even for racy paths.
        EXPECT_EQ(got->second.count, want.count) << f.name;
        continue;
      }
      EXPECT_EQ(got->second, want) << f.name;
    }
    EXPECT_EQ(racy_folded, racy_full) << f.name;
  }
}

// The child of Analyzer.FoldedTotalsEqualTheFullTree, without privileges.
TEST(AnalyzerUnprivilegedChild, DISABLED_FoldedTotals) {
  const char* dir = std::getenv("SPACETALLY_FOLD_DIR");
  ASSERT_NE(dir, nullptr);
  CompareFoldedWithFull(dir);
}

TEST(Analyzer, FoldedTotalsEqualTheFullTree) {
  TempDir tmp;
  for (size_t i = 0; i < FoldFixtures().size(); ++i) {
    // Each fixture gets a relative folder of its own, so that links and modes in one tree cannot
    // affect another.
    FoldFixtures()[i].build(tmp, "f" + std::to_string(i));
  }
  if (::geteuid() != 0) {
    CompareFoldedWithFull(tmp.path());
  } else {
    // Root would read the unreadable directory.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    RunChild("AnalyzerUnprivilegedChild.DISABLED_FoldedTotals", "SPACETALLY_FOLD_DIR=" + tmp.path(),
             [] {
               return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
             });
  }
}

// A FUSE mount below the analysed tree whose calls stop answering, blocked
// whole or at one file's status. Runs in a private mount namespace (see
// Analyzer.StalledFilesystem).
TEST(AnalyzerStallChild, DISABLED_StalledMount) {
  using namespace std::chrono_literals;
  LogCapture& log = LogCapture::Install();
  TempDir dir;  // on the namespace's own /tmp
  dir.WriteFile("tree/a/file", std::string(3000, 'x'));
  dir.WriteFile("backing/sub/f", std::string(5000, 'y'));
  dir.WriteFile("backing/slow/f", std::string(7000, 'z'));
  ASSERT_EQ(::mkdir(dir.Join("tree/mnt").c_str(), 0755), 0);
  const std::string root = dir.Join("tree");
  const std::string mnt = root + "/mnt";
  spacetally::testing::StallFs fs(dir.Join("backing"), mnt, dir.Join("control"));
  // This exit code tells the parent that the mount was impossible, and it then skips the test
  // instead of failing it.
  if (!fs.mounted()) std::exit(spacetally::testing::kChildNotPrepared);

  // The second case blocks a single file but expects its directory to be the one reported. With a
  // kept depth of 1, that directory also lies below the fold.
  const struct Case {
    const char* name;
    const char* block;    // in the mount
    std::string stalled;  // the directory reported unreadable
    std::optional<uint32_t> keep_depth;
  } cases[] = {
      {"the whole mount, full tree", "/", mnt, std::nullopt},
      {"one file's status, which blocks its whole directory, folded", "/slow/f", mnt + "/slow", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto analyze = [&](int64_t* stalled) {
      AnalyzerOptions options;
      options.keep_depth = c.keep_depth;
      // Short, so that an analysis gives up on the blocked call quickly.
      options.stall_timeout = 200ms;
      auto a = CreateAnalyzer(options);
      auto top = a->AnalyzeDir(root, {}, true).value();
      fs::HardLinkedItems links;
      top->UpdateStats(links);
      *stalled = a->StalledDirs();
      return top;
    };
    int64_t whole_stalled = -1;
    // The reference is taken while nothing is blocked; the mount's own contents are part of it.
    const int64_t whole = analyze(&whole_stalled)->GetUsage();
    EXPECT_EQ(whole_stalled, 0);

    fs.Block({c.block});
    // Empties the log so that the first three lines read later belong to the stall of this case.
    log.Clear();
    int64_t stalled = 0;
    auto first = analyze(&stalled);
    EXPECT_EQ(stalled, 1);
    EXPECT_NE(Child(first.get(), "mnt")->GetFlag(), U' ');
    EXPECT_EQ(Child(first.get(), "a")->GetFlag(), U' ');
    EXPECT_LT(first->GetUsage(), whole);
    EXPECT_EQ(StalledFilesystems(), 1u);
    EXPECT_EQ(StuckScanThreads(), 1u);
    // The next analyses do not go in again: the stalled directory is
    // unreadable at once, no thread more is stuck, and the rest of the
    // mount is still read.
    for (int i = 0; i < 3; ++i) {
      auto again = analyze(&stalled);
      EXPECT_EQ(stalled, 1);
      // Blocking the whole mount makes "mnt" itself unreadable ('!'); blocking the file leaves it
      // readable with an error below it ('.').
      EXPECT_EQ(Child(again.get(), "mnt")->GetFlag(), c.stalled == mnt ? U'!' : U'.');
      EXPECT_EQ(again->GetUsage(), first->GetUsage());
      EXPECT_EQ(StuckScanThreads(), 1u);
    }
    const std::vector<std::string> lines = log.Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], c.stalled +
                            ": the filesystem does not answer; scans report it unreadable until it "
                            "does");
    // Only the start is compared, because the time waited that follows varies from run to run.
    EXPECT_TRUE(lines[1].starts_with(c.stalled + ": no answer after ")) << lines[1];
    EXPECT_EQ(lines[2], c.stalled + ": not read: the filesystem does not answer");

    fs.Release();
    // A stuck thread ends only when its blocked call returns, some time after the release, so the
    // test polls. The 20 seconds are an upper bound, not a wait.
    EXPECT_TRUE(spacetally::testing::PollUntil([] { return StuckScanThreads() == 0; }, 20s));
    EXPECT_EQ(StalledFilesystems(), 0u);
    EXPECT_EQ(log.Lines().back(), c.stalled + ": the filesystem answers again");
    auto back = analyze(&stalled);
    EXPECT_EQ(stalled, 0);
    EXPECT_EQ(back->GetUsage(), whole);
  }
}

TEST(Analyzer, StalledFilesystem) {
  if (std::string why = spacetally::testing::StallFs::Unavailable(); !why.empty())
    GTEST_SKIP() << why;
  const int status = spacetally::testing::RunChildCase(
      "AnalyzerStallChild.DISABLED_StalledMount", {"PATH=/usr/bin:/bin"},
      [] { return spacetally::testing::PrivateTmp(nullptr); });
  // Told apart from a real failure: a host that cannot prepare the child skips the test, while any
  // other non-zero status fails it below.
  if (status == spacetally::testing::kChildNotPrepared)
    GTEST_SKIP() << "no private mount namespace or FUSE";
  EXPECT_EQ(status, 0);
}

// ---- Failures through the Os seam ----

// A small tree whose entries have known, distinct usages.
struct SeamTree {
  TempDir dir;
  // Must be declared after `dir`, because members are initialised in that order and this one uses
  // it.
  std::string root = dir.Join("tree");
  SeamTree() {
    dir.WriteFile("tree/a/x/y/f", std::string(9000, 'y'));
    dir.WriteFile("tree/a/keep", std::string(5000, 'k'));
    dir.WriteFile("tree/b/f", std::string(3000, 'b'));
    dir.WriteFile("tree/c/d/f", std::string(7000, 'c'));
  }
};

// Aggregates a finished tree and hands it back, so that a reference can be built in one
// expression.
std::shared_ptr<Dir> WithTotals(std::shared_ptr<Dir> top) {
  fs::HardLinkedItems links;
  top->UpdateStats(links);
  return top;
}

// Returns the error where Analyze would insist on a value, since some tests expect the analysis to
// fail. The analyzer gets the address of `os`, which must stay alive as long as anything can still
// call it.
Result<std::shared_ptr<Dir>> AnalyzeThrough(spacetally::testing::FaultOs& os,
                                            const std::shared_ptr<ScanPool>& pool,
                                            const std::string& root,
                                            std::chrono::nanoseconds stall_timeout = {},
                                            bool constant_gc = true) {
  AnalyzerOptions options;
  options.os = &os;
  options.pool = pool;
  options.stall_timeout = stall_timeout;
  auto a = CreateAnalyzer(options);
  Result<std::shared_ptr<Dir>> top = a->AnalyzeDir(root, {}, constant_gc);
  if (top.ok()) {
    fs::HardLinkedItems links;
    (*top)->UpdateStats(links);
  }
  return top;
}

// A thread that cannot start costs the analysis that needed it, never the
// process: with no scan thread at all the analysis refuses to start and
// leaves the memory setting as it found it; with some, a smaller pool scans
// the whole tree; once threads start again the answer is exact.
TEST(AnalyzerSeam, ThreadStartsThatFailCostOnlyTheirAnalysis) {
  LogCapture& log = LogCapture::Install();
  SeamTree t;
  // The expected total comes from a scan without the fault layer.
  const int64_t whole = WithTotals(Analyze(t.root))->GetUsage();
  const struct Case {
    const char* name;
    int allowed;  // starts that succeed before the refusals
    bool analysis_fails;
  } cases[] = {
      {"no thread starts", 0, true},
      {"two of four scan threads start", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    spacetally::testing::FaultOs os;
    std::shared_ptr<ScanPool> pool = NewScanPool(os, 4);
    os.FailThreadStarts(-1, EAGAIN, c.allowed);
    // 37 is put in place as a marker. SetGCPercent returns the previous value, so the next call
    // both shows whether the analysis restored it and puts the original back.
    const int gc_before = SetGCPercent(37);
    Result<std::shared_ptr<Dir>> top = AnalyzeThrough(os, pool, t.root, {}, false);
    EXPECT_EQ(SetGCPercent(gc_before), 37) << "the setting the analysis found is restored";
    if (c.analysis_fails) {
      ASSERT_FALSE(top.ok());
      EXPECT_EQ(top.error().message(), "start scan thread: resource temporarily unavailable");
    } else {
      ASSERT_TRUE(top.ok());
      EXPECT_EQ((*top)->GetUsage(), whole);
    }
    const std::vector<std::string> lines = log.Lines();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) {
                             return l.starts_with(
                                 "start scan thread: resource temporarily "
                                 "unavailable");
                           }),
              lines.end());
    os.AllowThreadStarts();
    // Uses the same pool as the failed attempt, which must not be left unusable by the refused
    // starts.
    Result<std::shared_ptr<Dir>> after = AnalyzeThrough(os, pool, t.root, {}, false);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ((*after)->GetUsage(), whole);
  }
}

// A call that only comes late, on the very filesystem the analysis starts
// on, costs the directory it was made in and nothing else of the answer,
// in the analysis that met it and in the ones after it; once the call has
// returned, the directory is read again.
TEST(AnalyzerSeam, ALateCallCostsItsOwnDirectoryOnly) {
  using namespace std::chrono_literals;
  LogCapture& log = LogCapture::Install();
  SeamTree t;
  const auto reference = WithTotals(Analyze(t.root));
  const std::string stuck = t.root + "/a/x";
  spacetally::testing::FaultOs os;
  std::shared_ptr<ScanPool> pool = NewScanPool(os, 4);
  os.Set(stuck, {.block = true});

  // The first round runs into the blocked call and has to time out; the second begins with the
  // directory already known to be stalled.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "the analysis that meets the late call" : "the next one");
    AnalyzerOptions options;
    options.os = &os;
    options.pool = pool;
    options.stall_timeout = 100ms;
    auto a = CreateAnalyzer(options);
    std::shared_ptr<Dir> top = a->AnalyzeDir(t.root, {}, true).value();
    fs::HardLinkedItems links;
    top->UpdateStats(links);
    EXPECT_EQ(a->StalledDirs(), 1);
    for (const char* healthy : {"b", "c"}) {
      EXPECT_EQ(Child(top.get(), healthy)->GetUsage(), Child(reference.get(), healthy)->GetUsage())
          << healthy;
      EXPECT_EQ(Child(top.get(), healthy)->GetFlag(), U' ') << healthy;
    }
    // Only /a/x is lost. Its parent shows an error below it, and the file "keep" beside it still
    // has its exact usage.
    fs::Item* a_dir = Child(top.get(), "a");
    EXPECT_EQ(a_dir->GetFlag(), U'.');
    EXPECT_EQ(Child(a_dir, "keep")->GetUsage(),
              Child(Child(reference.get(), "a"), "keep")->GetUsage());
    EXPECT_EQ(StuckScanThreads(), 1u) << "no second thread is sent in";
  }
  const std::vector<std::string> lines = log.Lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), stuck + ": not read: the filesystem does not answer"),
      lines.end());

  os.Release();
  // The counter covers the whole process, so the blocked thread has to be gone before the
  // directory is read again and before other tests check the count.
  ASSERT_TRUE(spacetally::testing::PollUntil([] { return StuckScanThreads() == 0; }, 20s));
  EXPECT_EQ(StalledFilesystems(), 0u);
  Result<std::shared_ptr<Dir>> back = AnalyzeThrough(os, pool, t.root, 100ms);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)->GetUsage(), reference->GetUsage());
}

// A stalled mount point that was lazily unmounted is a plain directory
// again, though the call that stalled may never return: the next analysis
// reads it afresh instead of reporting it unreadable.
TEST(AnalyzerSeam, AStalledMountLazilyUnmountedIsReadAfresh) {
  using namespace std::chrono_literals;
  SeamTree t;
  const std::string mnt = t.root + "/m";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  // Mounting needs privileges; without them the test is skipped before any fault is set up.
  if (::mount("none", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  spacetally::testing::FaultOs os;
  std::shared_ptr<ScanPool> pool = NewScanPool(os, 4);
  // Only one call blocks. The second analysis uses the same path and must get through while the
  // first call is still stuck.
  os.Set(mnt, {.block = true, .times = 1});
  Result<std::shared_ptr<Dir>> first = AnalyzeThrough(os, pool, t.root, 100ms);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(Child(first->get(), "m")->GetFlag(), U'!');
  // A lazy unmount detaches the mount point at once even while it is in use, where a plain one
  // could fail as busy.
  ASSERT_EQ(::umount2(mnt.c_str(), MNT_DETACH), 0);

  Result<std::shared_ptr<Dir>> second = AnalyzeThrough(os, pool, t.root, 100ms);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(Child(second->get(), "m")->GetFlag(), U'e') << "an empty directory, read";
  // The first call has still not returned, so the directory was read despite it and without a
  // second thread getting stuck.
  EXPECT_EQ(StuckScanThreads(), 1u);
  os.Release();
  EXPECT_TRUE(spacetally::testing::PollUntil([] { return StuckScanThreads() == 0; }, 20s));
}

TEST(WaitGroup, GateSemantics) {
  WaitGroup wg;
  wg.Init();
  wg.Wait();  // zero: returns at once
  // Takes the count to -1, so the Add(2) further down brings it to 1 and a single Done reaches
  // zero.
  wg.Add(-1);
  wg.Wait();  // negative is no error
  wg.Add(2);  // back to 1
  wg.Done();  // reaches 0 before anyone waits: the open gate holds the release
  wg.Add(1);
  wg.Wait();  // count 1, but the gate is open: passes and closes it
  std::atomic<bool> passed{false};
  std::thread waiter([&] {
    wg.Wait();
    passed = true;
  });
  // Gives the waiter time to slip through if the gate were open. A slow start of the thread cannot
  // make the check fail, since `passed` then simply stays false.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(passed) << "the gate was closed behind the first waiter";
  // Brings the count from 1 to 0, which opens the gate for the waiting thread.
  wg.Done();
  waiter.join();
  EXPECT_TRUE(passed);
}

}  // namespace
}  // namespace spacetally::analyze
