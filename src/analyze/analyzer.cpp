#include "analyze/analyzer.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory_resource>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analyze/memory.h"
#include "analyze/stall_watchdog.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/os.h"
#include "base/path.h"
#include "base/thread.h"
#include "logger/logger.h"

namespace spacetally::analyze {

// ---- WaitGroup ----

void WaitGroup::Init() {
  MutexLock lock(access_);
  open_ = false;
}

void WaitGroup::Add(int64_t n) {
  MutexLock lock(access_);
  value_ += n;
}

void WaitGroup::Done() {
  MutexLock lock(access_);
  if (--value_ == 0) {
    open_ = true;
    // Notified under the lock: the waiter may destroy this object as soon as
    // it sees the gate open.
    cv_.notify_all();
  }
}

void WaitGroup::Wait() {
  MutexLock lock(access_);
  if (value_ <= 0) return;
  cv_.wait(lock, [this]() REQUIRES(access_) { return open_; });
  open_ = false;
}

// ---- Processors and slots ----

size_t UsableProcessors() {
  static const size_t kCount = [] {
    for (int ncpu = 1024; ncpu <= (1 << 20); ncpu *= 2) {
      cpu_set_t* set = CPU_ALLOC(ncpu);
      if (set == nullptr) break;
      size_t size = CPU_ALLOC_SIZE(ncpu);
      CPU_ZERO_S(size, set);
      if (sched_getaffinity(0, size, set) == 0) {
        int n = CPU_COUNT_S(size, set);
        CPU_FREE(set);
        return static_cast<size_t>(std::max(n, 1));
      }
      CPU_FREE(set);
      if (errno != EINVAL) break;  // EINVAL: the mask is larger, try again
    }
    return static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency()));
  }();
  return kCount;
}

size_t ScanSlots() { return 3 * UsableProcessors(); }
size_t ScrapeScans() { return std::max<size_t>(4, 2 * UsableProcessors()); }

namespace {

// Descriptors. A directory with subdirectories still to scan may keep its
// descriptor open for them (their scans open relative to it), which is what
// makes trees deeper than PATH_MAX scannable and saves the kernel a path walk
// per directory. Every analysis in the process draws on one budget derived
// from RLIMIT_NOFILE, so no tree shape can run the process out of
// descriptors: once the budget is spent, a directory closes its descriptor as
// soon as it is listed and its subdirectories open by walking down from the
// nearest ancestor that still holds one (its "anchor").
//
// Why walking and not giving descriptors back to reopen them later: a held
// descriptor is only ever useful to the pending subdirectories below it, and
// walking from the anchor costs one openat2 per PATH_MAX bytes of path in
// between, all inside the kernel's path walk, with no bookkeeping shared
// between threads. The walk only happens past the budget (a comb thousands
// of levels deep), where it makes a deep stretch cost path-walk time that
// grows with its depth; an ordinary tree never gets there.
struct DirFd {
  int fd;
  std::atomic<uint32_t> refs;
  const Dir* dir;  // the directory the descriptor is open on
  Os* os;          // the analysis's, which closes it
};

struct FdBudget {
  size_t held_limit;  // descriptors kept for pending subdirectories, all analyses
};

// Descriptors held for pending subdirectories, process-wide.
std::atomic<size_t> g_held_fds{0};

// Room kept for what is not a scan: listening and client connections, the
// log file, the standard streams.
size_t ReservedFds(size_t soft) { return std::max<size_t>(64, soft / 4); }

// Descriptors a scan opens and closes while it runs, not held for others: its
// own directory, the parent it walked to and one step of that walk.
constexpr size_t kFdsPerScan = 3;
// Top directories are scanned on their callers' threads, outside the pool.
constexpr size_t kConcurrentTops = 16;

// Descriptors scans open and close while they run, beside those held.
size_t TransientFds() { return kFdsPerScan * ScanSlots() + kConcurrentTops; }

const FdBudget& Budget() {
  static const FdBudget kBudget = [] {
    rlimit rl{};
    size_t soft = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
      soft = rl.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(rl.rlim_cur);
    }
    const size_t reserved = ReservedFds(soft);
    const size_t transient = TransientFds();
    const size_t left = soft > reserved + transient ? soft - reserved - transient : 0;
    return FdBudget{std::clamp<size_t>(left, 8, 4096)};
  }();
  return kBudget;
}

void ReleaseDirFd(DirFd* d) {
  if (d != nullptr && d->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    d->os->CloseFd(d->fd);
    g_held_fds.fetch_sub(1, std::memory_order_relaxed);
    delete d;
  }
}

// Takes one unit of the held budget; `force` for top directories, which
// anchor everything below them and are a handful at most.
bool TryHoldFd(bool force) {
  size_t now = g_held_fds.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!force && now > Budget().held_limit) {
    g_held_fds.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

// Runs `open` until it succeeds or fails for another reason than the process
// or the system being out of descriptors (connections may take them for a
// moment): a subtree is not given up for a shortage that passes. After a
// minute of shortage the failure stands and is flagged like any other, and
// counted apart (see ShortOfFds): the numbers of that analysis are not exact.
template <typename Open>
int OpenWaitingForFds(Open open) {
  auto waited = std::chrono::milliseconds(0);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int fd = open();
    if (fd >= 0 || !OutOfFds(errno)) return fd;
    if (waited >= std::chrono::minutes(1)) return fd;
    std::this_thread::sleep_for(pause);
    waited += pause;
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// One open under `watch`, returning its descriptor. A thread that has been
// given up opens nothing more and keeps nothing it opened (ECANCELED), which
// also ends OpenWaitingForFds's retries.
template <typename Open>
int WatchedOpen(StallWatch& watch, Open open) {
  if (watch.given_up()) {
    errno = ECANCELED;
    return -1;
  }
  const int fd = watch.Run(open);
  if (watch.given_up()) {
    if (fd >= 0) ::close(fd);
    errno = ECANCELED;
    return -1;
  }
  return fd;
}

// OpenBeneath's step on kernels before 5.6, which lack openat2: one
// component at a time, none of them followed.
int OpenEachComponent(Os& os, int from, const std::string& step, StallWatch& watch) {
  UniqueFd walk;
  for (size_t start = 0; start < step.size();) {
    size_t end = step.find('/', start);
    if (end == std::string::npos) end = step.size();
    std::string elem = step.substr(start, end - start);
    int f = walk.valid() ? walk.get() : from;
    int next = OpenWaitingForFds([&] {
      return WatchedOpen(watch, [&] {
        return os.OpenAt(f, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      });
    });
    if (next < 0) return -1;
    walk.reset(next);
    start = end + 1;
  }
  return walk.release();
}

// Opens the directory `rel` below `at` without following any symbolic link on
// the way (a directory swapped for a link after its listing is refused, not
// entered), in steps of less than PATH_MAX bytes. Each open runs under
// `watch`; the caller checks whether it was given up.
int OpenBeneath(Os& os, int at, std::string_view rel, StallWatch& watch) {
  UniqueFd cur;
  while (!rel.empty()) {
    size_t take = rel.size();
    if (take >= PATH_MAX) {
      take = rel.rfind('/', PATH_MAX - 1);
      if (take == std::string_view::npos || take == 0) {
        errno = ENAMETOOLONG;
        return -1;
      }
    }
    std::string step(rel.substr(0, take));
    rel.remove_prefix(std::min(rel.size(), take + 1));
    int from = cur.valid() ? cur.get() : at;
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = OpenWaitingForFds(
        [&] { return WatchedOpen(watch, [&] { return os.OpenAt2(from, step.c_str(), how); }); });
    if (fd < 0 && errno == ENOSYS) fd = OpenEachComponent(os, from, step, watch);
    if (fd < 0) return -1;
    cur.reset(fd);
  }
  return cur.release();
}

bool FdsScarce() { return g_held_fds.load(std::memory_order_relaxed) >= Budget().held_limit / 2; }

std::atomic<uint64_t> g_next_analysis_id{1};

fs::Time MtimeOf(const struct stat& st) {
  return fs::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

FileInfo InfoOf(const struct stat& st, bool record_owner) {
  FileInfo info;
  if (record_owner) info.uid = st.st_uid;
  info.size = st.st_size;
  info.usage = static_cast<int64_t>(st.st_blocks) * 512;
  info.mtime = MtimeOf(st);
  if (st.st_nlink > 1) {
    info.ino = st.st_ino;
    info.dev = st.st_dev;
  }
  info.flag = (S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode)) ? kFlagOther : kFlagNone;
  return info;
}

// The steps of EvalSymlinks.

// The element of `path` that starts at `start` or after the slashes there;
// `end` is set to where it ends. Empty at the end of the path.
std::string_view NextElement(const std::string& path, size_t start, size_t& end) {
  while (start < path.size() && path[start] == '/') ++start;
  end = start;
  while (end < path.size() && path[end] != '/') ++end;
  return {path.data() + start, end - start};
}

// A ".." backs over the last element resolved, or is kept when there is
// nothing left to back over (or only ".." elements).
void BackOver(std::string& dest, size_t vol_len) {
  size_t last = dest.rfind('/');
  if (last == std::string::npos || last < vol_len ||
      std::string_view(dest).substr(last + 1) == "..") {
    if (dest.size() > vol_len) dest += '/';
    dest += "..";
  } else {
    dest.resize(last);
  }
}

// Whether `dest`, just extended by one element, is a link to resolve; an
// error when it cannot be read, or when it is neither a directory nor the last
// element of the path (`more` follows).
Result<bool> IsLink(const std::string& dest, bool more) {
  struct stat st {};
  if (::lstat(dest.c_str(), &st) != 0) return Error::Sys("lstat", dest, errno);
  if (S_ISLNK(st.st_mode)) return true;
  if (!S_ISDIR(st.st_mode) && more) return Error::FromErrno(ENOTDIR, ErrnoText(ENOTDIR));
  return false;
}

Result<std::string> ReadLink(const std::string& path) {
  std::string link(PATH_MAX + 1, '\0');
  ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
  if (n < 0) return Error::Sys("readlink", path, errno);
  link.resize(static_cast<size_t>(n));
  return link;
}

// The link's target takes the place of the link, the last element of `dest`,
// in front of what is left of `path` after `end`: an absolute target restarts
// the walk at "/", a relative one goes on from the link's directory. Returns
// where the walk goes on in the new `path`.
size_t SpliceLink(const std::string& link, std::string& path, size_t end, std::string& dest,
                  size_t& vol_len) {
  path = link + path.substr(end);
  if (!link.empty() && link[0] == '/') {
    dest.assign(1, '/');  // not = "/": g++ 12 misreports that as an overlapping copy at -O3
    vol_len = 1;
    return 1;
  }
  size_t last = dest.rfind('/');
  if (last == std::string::npos || last < vol_len) {
    dest.resize(vol_len);
  } else {
    dest.resize(last);
  }
  return 0;
}

// Resolves every symbolic link in `path` the way a lexical walk does: each
// element is checked with lstat and links are spliced in, at most 255 of them.
Result<std::string> EvalSymlinks(std::string path) {
  size_t vol_len = (!path.empty() && path[0] == '/') ? 1 : 0;
  std::string dest = path.substr(0, vol_len);
  int links = 0;
  for (size_t start = vol_len, end = vol_len; start < path.size(); start = end) {
    const std::string_view elem = NextElement(path, start, end);
    if (elem.empty()) break;
    if (elem == ".") continue;
    if (elem == "..") {
      BackOver(dest, vol_len);
      continue;
    }
    if (dest.size() > vol_len && dest.back() != '/') dest += '/';
    dest.append(elem);
    Result<bool> is_link = IsLink(dest, end < path.size());
    if (!is_link.ok()) return is_link.error();
    if (!*is_link) continue;
    if (++links > 255) return Error("EvalSymlinks: too many links");
    Result<std::string> link = ReadLink(dest);
    if (!link.ok()) return link.error();
    end = SpliceLink(*link, path, end, dest, vol_len);
  }
  return CleanPath(dest);
}

// The status to use for a followed link: the target's, or none when the
// target is a directory (the link is then kept as it is and never entered).
Result<std::optional<struct stat>> FollowSymlink(const std::string& path) {
  Result<std::string> target = EvalSymlinks(path);
  if (!target.ok()) return target.error();
  struct stat st {};
  if (::lstat(target->c_str(), &st) != 0) return Error::Sys("lstat", *target, errno);
  if (S_ISDIR(st.st_mode)) return std::optional<struct stat>();
  return std::optional<struct stat>(st);
}

void LogScanError(const Error& e) { logger::LogText(logger::Level::kInfo, e.message()); }

}  // namespace

// ---- Analysis state ----

struct ParallelAnalyzer::State {
  uint64_t id = g_next_analysis_id.fetch_add(1);
  Os* os = &RealOs();        // every filesystem call and thread start of the analysis
  ScanPool* pool = nullptr;  // set by AnalyzeDir
  std::shared_ptr<Tree> tree;
  WaitGroup wait;
  common::ShouldDirBeIgnored ignore_dir;
  bool follow_symlinks = false;
  uint32_t keep_depth = UINT32_MAX;  // directories at this depth fold their children
  std::string raw_path;              // as given to AnalyzeDir
  std::string child_base;            // what subdirectory paths are composed on
  bool one_filesystem = false;
  dev_t root_dev = 0;  // of the top directory; written before any subdirectory scan starts
  const std::atomic<bool>* stop = nullptr;
  std::function<void()> on_scan;  // see AnalyzerOptions
  // The deadline of each filesystem call of a subdirectory scan; zero: none.
  StallClock::duration stall_timeout{};
  std::vector<AnalyzerOptions::KeepDeeper> keep_deeper;
  std::vector<std::string> exclude_patterns;
  std::vector<std::string> exclude_if_present;
  bool record_owners = false;
  std::atomic<int64_t> unreadable_dirs{0};
  std::atomic<int64_t> stalled_dirs{0};  // of them, for lack of an answer
  std::atomic<int64_t> short_of_fds{0};  // of unreadable_dirs: out of descriptors
  common::SignalGroup done;
  // Guard a folding directory's totals while its complete subdirectories
  // fold into it from several threads; striped, so a Dir needs no lock (and
  // the totals carry no GUARDED_BY: which lock is theirs depends on the
  // directory's address, which the analysis cannot name).
  std::array<Mutex, 64> fold_locks;
  Mutex& FoldLock(const Dir* d) {
    return fold_locks[(reinterpret_cast<uintptr_t>(d) / alignof(Dir)) % fold_locks.size()];
  }

  // Progress: scans add to the pending counts without waiting; the progress
  // task folds them into `progress` a few times a second and once more at
  // the end. Counts are atomics, as most directories are folded ones that
  // name no current item and so need no lock.
  std::atomic<int64_t> pending_count{0};
  std::atomic<int64_t> pending_size{0};
  mutable Mutex progress_mu;
  std::condition_variable_any progress_cv;
  const Dir* pending_last GUARDED_BY(progress_mu) = nullptr;
  bool progress_done GUARDED_BY(progress_mu) = false;
  // Written by the progress task only.
  common::CurrentProgress progress GUARDED_BY(progress_mu);
  const Dir* progress_last GUARDED_BY(progress_mu) = nullptr;
  // Not joinable when its start failed: RunProgress then runs once, at the
  // end, which gives the same final figures.
  Thread progress_task;

  // `dir` is nullptr for a directory that will be folded away.
  void SendProgress(const Dir* dir, int64_t count, int64_t size) {
    pending_count.fetch_add(count, std::memory_order_relaxed);
    pending_size.fetch_add(size, std::memory_order_relaxed);
    if (dir != nullptr) {
      MutexLock lock(progress_mu);
      pending_last = dir;
    }
  }

  void RunProgress() {
    MutexLock lock(progress_mu);
    for (;;) {
      bool done_now =
          progress_cv.wait_for(lock, std::chrono::milliseconds(100),
                               [this]() REQUIRES(progress_mu) { return progress_done; });
      // The final pass comes after the analysis's wait, which every scan's
      // additions happen before.
      progress.item_count += pending_count.exchange(0, std::memory_order_relaxed);
      progress.total_size += pending_size.exchange(0, std::memory_order_relaxed);
      if (pending_last != nullptr) progress_last = pending_last;
      pending_last = nullptr;
      if (done_now) break;
    }
    // Paths are composed once at the end: the tree is complete then, and a
    // deep tree would make composing every reported path quadratic.
    if (progress_last != nullptr) progress.current_item_name = progress_last->GetPath();
  }
};

// ---- What an analysis keeps and leaves out ----

namespace {

// Whether `d`, whose full path is `path`, folds what is below it instead of
// keeping it as nodes.
bool Folds(const ParallelAnalyzer::State& st, const Dir& d, std::string_view path) {
  if (d.depth() < st.keep_depth) return false;
  for (const AnalyzerOptions::KeepDeeper& k : st.keep_deeper) {
    const bool on_the_way = k.path != path && IsWithin(k.path, path);
    if (on_the_way || (d.depth() < k.depth && IsWithin(path, k.path))) return false;
  }
  return true;
}

// Whether the entry `name` (NUL-terminated) is left out by its name.
bool LeftOutByName(const ParallelAnalyzer::State& st, const char* name) {
  for (const std::string& pattern : st.exclude_patterns) {
    if (::fnmatch(pattern.c_str(), name, FNM_PERIOD) == 0) return true;
  }
  return false;
}

// Directories left out by what they hold carry this flag until they are
// dropped, instead of being attached or folded.
constexpr char32_t kFlagLeftOut = U'x';

}  // namespace

// ---- The scan pool ----

namespace {

// One kept directory, or all the subdirectories of a folding directory: they
// are taken one at a time, and the task leaves the queue with the last.
struct Task {
  ParallelAnalyzer::State* state;
  Dir* dir;            // or nullptr
  QueuedDirs* queued;  // or nullptr
  DirFd* anchor;       // the parent's descriptor, or the nearest ancestor's that is held
};

// One name of a directory's listing, in the scanning thread's scratch.
struct Entry {
  uint32_t name_off;
  uint16_t name_len;
  uint8_t type;
};

// A directory's name as a C string for the *at calls: names in the tree are
// not terminated. A name too long for a directory entry (a top named after a
// path) is never opened by name.
struct CName {
  explicit CName(std::string_view name) : fits(name.size() <= NAME_MAX) {
    if (fits) {
      std::memcpy(str, name.data(), name.size());
      str[name.size()] = '\0';
    }
  }
  bool fits;
  char str[NAME_MAX + 2];
};

}  // namespace

class Scanner final {
 public:
  // Builds `d`: lists it, creates its file entries, starts its subdirectory
  // tasks and reports progress. `d` is opened from `anchor` (nullptr for the
  // top), which is released once `d`'s own subdirectories no longer need it.
  // Its filesystem calls run under `watch`. False when the watchdog gave the
  // thread up during one of them: `d` has been handed on (GiveUp), and the
  // caller owns only `anchor` and its own scratch.
  [[nodiscard]] static bool ScanDir(ParallelAnalyzer::State& st, Dir* d, size_t arena,
                                    DirFd* anchor, bool top, StallWatch& watch);
  // Ends `d` as unreadable for lack of an answer, with no subdirectories
  // started: in place of its scan (its filesystem is known to be stalled) or
  // of the rest of it (the thread scanning it was given up). Finish follows.
  static void GiveUp(ParallelAnalyzer::State& st, Dir* d);
  // After a subdirectory's scan: attaches it to its parent, then (when the
  // analysis folds at its depth) folds it in once its subtree is complete.
  static void Finish(ParallelAnalyzer::State& st, Dir* d);
  // The same for a directory that needs no attaching (the top).
  static void Scanned(ParallelAnalyzer::State& st, Dir* d);

 private:
  // The steps of ScanDir, in their order; see each definition.
  struct Scan;
  static void Open(Scan& sc, DirFd* anchor);
  static int OpenDir(Scan& sc, int parent_fd, const CName& name, int walk_errno);
  static void ReadStatus(Scan& sc, int parent_fd, const CName& name);
  static void List(Scan& sc);
  static void Prepare(Scan& sc, uint32_t count);
  static void AddEntry(Scan& sc, const Entry& e);
  static bool StatEntry(Scan& sc, const char* ename, std::string_view eview, struct stat& est);
  static bool Follow(Scan& sc, std::string_view eview, struct stat& est);
  static void AddDirEntry(Scan& sc, std::string_view eview);
  static void AddFileEntry(Scan& sc, std::string_view eview, const struct stat& est);
  static void HandOff(Scan& sc, DirFd* anchor);
  static DirFd* AnchorFor(Scan& sc, DirFd* anchor, uint32_t n);

  static void Attach(ParallelAnalyzer::State& st, Dir* d);
  static void Complete(ParallelAnalyzer::State& st, Dir* d);
  // What a directory takes from its own status.
  static void SetOwnStatus(const ParallelAnalyzer::State& st, Dir* d, const struct stat& dst) {
    d->mtime_ = MtimeOf(dst);
    d->own_size_ = dst.st_size;
    if (st.record_owners) d->uid_ = dst.st_uid;
  }
};

namespace {

void TrimScratch();
// The full path of `d` as a scan composes it, from the analysis alone.
std::string PathOf(const ParallelAnalyzer::State& st, const Dir* d);

}  // namespace

// Process-wide pool of scan threads: each thread is one slot. Each analysis
// has its own stack of waiting tasks, and the pool serves the analysis that
// started first before any later one: first-come-first-served across
// analyses makes concurrent scrapes finish in the order they arrived instead
// of all of them late. Within an analysis the order is depth-first (last in,
// first out), which keeps each thread's path cache warm and usually few
// descriptors held. A tree can defeat that (a long chain whose every level
// has side branches keeps every level's descriptor for the branches waiting
// behind the chain), so once half the descriptor budget is held the oldest
// tasks go first: their scans release their parents' descriptors, the scan
// turns breadth-first and anchors stay a level or two above the directories
// that walk from them. The subdirectories of a folding directory wait as one
// task, taken one at a time, so that a wide directory costs the queue a name
// per subdirectory, not an entry. Its threads start through its Os with the
// first analysis, and a slot whose thread could not start (a task limit) is
// tried again by the next one: a smaller pool carries on, and only a pool
// with no thread at all refuses an analysis. The process's own pool is never
// destroyed: analyses may still be running in other threads while the
// process exits; a pool of a test's is destroyed once its analyses ended.
class ScanPool final {
 public:
  ScanPool(Os& os, size_t n) : os_(os), size_(n) {
    MutexLock lock(mu_);
    threads_.resize(n);
  }
  ~ScanPool() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    std::vector<Thread> threads;
    {
      MutexLock lock(mu_);
      threads.swap(threads_);
    }
    // Thread joins each as it goes.
  }
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;

  static ScanPool& Default() {
    static ScanPool* pool = new ScanPool(RealOs(), ScanSlots());
    return *pool;
  }

  size_t size() const { return size_; }

  void Push(std::pmr::vector<Task>& tasks) {
    if (tasks.empty()) return;
    size_t wake;
    {
      MutexLock lock(mu_);
      const uint64_t id = tasks.front().state->id;
      auto q = std::lower_bound(queues_.begin(), queues_.end(), id,
                                [](const Queue& queue, uint64_t key) { return queue.id < key; });
      if (q == queues_.end() || q->id != id) {
        q = queues_.insert(q, Queue{id, std::pmr::deque<Task>(&queue_memory_)});
      }
      q->stack.insert(q->stack.end(), tasks.begin(), tasks.end());
      size_t runnable = 0;
      for (const Task& t : tasks) runnable += t.queued != nullptr ? t.queued->size() : 1;
      wake = std::min(runnable, idle_);
    }
    for (size_t i = 0; i < wake; ++i) cv_.notify_one();
    tasks.clear();
  }

  // Analyses register while they run; when the last one ends every scan
  // thread releases its scratch, so the idle process keeps nothing sized by
  // the largest tree it met. Starts the threads of slots that have none;
  // fails, registering nothing, only when no slot has a thread.
  [[nodiscard]] Error AnalysisStarted() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    Error failed;
    size_t serving = 0;
    for (size_t i = 0; i < size_; ++i) {
      if (!threads_[i].joinable() && !failed) {
        Result<Thread> started = os_.StartThread("scan thread", [this, i] { Run(i); });
        if (started.ok()) {
          threads_[i] = std::move(*started);
        } else {
          failed = started.error();  // the next slots would fail the same way
        }
      }
      serving += threads_[i].joinable() ? 1 : 0;
    }
    if (failed) {
      logger::Warnf("{} ({} of {} scan threads running)", failed.message(), serving, size_);
    }
    if (serving == 0) return failed;
    ++running_;
    return {};
  }
  void AnalysisEnded() {
    {
      MutexLock lock(mu_);
      if (--running_ > 0) return;
      // Every queue is empty and dropped by now.
      if (queues_.empty()) queue_memory_.release();
      ++trim_epoch_;
      untrimmed_ = static_cast<size_t>(std::count_if(threads_.begin(), threads_.end(),
                                                     [](const Thread& t) { return t.joinable(); }));
    }
    cv_.notify_all();
  }

 private:
  // The waiting tasks of one analysis. Dropped once empty, so no stack keeps
  // the room the largest tree ever needed.
  struct Queue {
    uint64_t id;
    std::pmr::deque<Task> stack;
  };

  // What a scan thread works on, for the watchdog: written by the thread
  // before its calls, read by the watchdog only once it has given the thread
  // up (the watch's word orders the two).
  struct Work {
    ParallelAnalyzer::State* state = nullptr;
    Dir* dir = nullptr;
  };

  void Run(size_t id) {
    uint64_t trimmed;  // the last trim_epoch_ this thread trimmed for
    {
      MutexLock lock(mu_);
      trimmed = trim_epoch_;  // a replacement owes no trim for its slot
    }
    auto work = std::make_shared<Work>();
    std::shared_ptr<StallWatch> watch = NewWatch(id, work);
    for (;;) {
      uint32_t index = 0;  // in t.queued
      Task t{};
      if (!Take(trimmed, index, t)) return;  // the pool is being destroyed
      Dir* dir = t.dir != nullptr ? t.dir : t.state->tree->NewFoldedDir(t.queued, index);
      if (t.state->on_scan) t.state->on_scan();
      *work = Work{t.state, dir};
      watch->SetTimeout(t.state->stall_timeout);
      if (Scanner::ScanDir(*t.state, dir, id, t.anchor, false, *watch)) {
        Scanner::Finish(*t.state, dir);
        continue;
      }
      // Given up, and back from the kernel: the directory went on without
      // this thread; what it still holds is the anchor.
      ReleaseDirFd(t.anchor);
      if (!StillServes(id)) return;
      watch = NewWatch(id, work);
    }
  }

  // The watch of slot `id`'s thread. When the watchdog gives the thread up,
  // the slot gets a new thread at once, so a stuck thread never costs other
  // scans their parallelism, and the directory is ended as unreadable.
  std::shared_ptr<StallWatch> NewWatch(size_t id, const std::shared_ptr<Work>& work) {
    auto watch = std::make_shared<StallWatch>(StallWatch::Handlers{
        .path = [work] { return PathOf(*work->state, work->dir); },
        .give_up =
            [this, id, work](std::string_view path, StallClock::duration waited) {
              Replace(id);
              logger::Infof("{}: no answer after {}", path, FormatWaited(waited));
              Scanner::GiveUp(*work->state, work->dir);
              Scanner::Finish(*work->state, work->dir);
            },
    });
    StallWatchdog::Get().Watch(watch);
    return watch;
  }

  // Gives slot `id` a new thread in place of one stuck in the kernel.
  void Replace(size_t id) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    Result<Thread> next = os_.StartThread("scan thread", [this, id] { Run(id); });
    if (!next.ok()) {
      // The slot keeps the stuck thread, which serves it again on return.
      logger::Warnf("scan thread not replaced: {}", next.error().message());
      return;
    }
    // Detached deliberately: a thread blocked in the kernel can be neither
    // cancelled nor joined. Given up, it owns nothing of the pool or of any
    // tree; it releases its own descriptors and scratch and ends once its
    // call returns. StallWatchdog::StuckThreads counts it until then.
    threads_[id].Detach();
    threads_[id] = std::move(*next);
  }

  // Whether the calling thread is still slot `id`'s (not replaced).
  bool StillServes(size_t id) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return threads_[id].get_id() == std::this_thread::get_id();
  }

  // Waits for a task and takes it from the oldest analysis's queue; `index`
  // is the subdirectory to scan when it is a folding directory's. False
  // once the pool is being destroyed.
  bool Take(uint64_t& trimmed, uint32_t& index, Task& out) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++idle_;
    WaitForQueue(trimmed);
    --idle_;
    if (queues_.empty()) return false;
    Queue& q = queues_.front();
    const bool oldest = FdsScarce();
    const Task t = oldest ? q.stack.front() : q.stack.back();
    if (t.queued != nullptr) index = t.queued->next++;
    if (t.queued == nullptr || t.queued->next == t.queued->size()) {
      if (oldest) {
        q.stack.pop_front();
      } else {
        q.stack.pop_back();
      }
      if (q.stack.empty()) queues_.erase(queues_.begin());
    }
    out = t;
    return true;
  }

  // Returns, with mu_ held, once a queue is waiting or the pool stops; in between, trims
  // once for each time no analysis was left running (letting go of mu_
  // meanwhile).
  void WaitForQueue(uint64_t& trimmed) REQUIRES(mu_) {
    for (;;) {
      cv_.wait(mu_, [&]() REQUIRES(mu_) {
        return !queues_.empty() || trimmed != trim_epoch_ || stopping_;
      });
      if (!queues_.empty() || stopping_) return;
      // No analysis is running: give back what the last scans grew.
      trimmed = trim_epoch_;
      mu_.unlock();
      TrimScratch();
      mu_.lock();
      // The scratch was freed into this thread's malloc arena, after the
      // collector's own trim may already have run: the last thread to let
      // go returns every arena's free pages, unless a new analysis has
      // started meanwhile (it would only grow them again).
      if (trimmed == trim_epoch_ && --untrimmed_ == 0 && running_ == 0) {
        mu_.unlock();
        ReleaseFreeMemory();
        mu_.lock();
      }
    }
  }

  Os& os_;             // starts the threads
  const size_t size_;  // slots: threads_ never grows nor shrinks
  Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Queue> queues_ GUARDED_BY(mu_);  // by analysis id
  // The queues' blocks: a wide directory queues hundreds of thousands of
  // tasks at once, pushed on one thread and popped on all; in pages of their
  // own, given back when the last analysis ends, instead of scattered over
  // the threads' malloc arenas.
  std::pmr::unsynchronized_pool_resource queue_memory_ GUARDED_BY(mu_){MappedPages()};
  size_t idle_ GUARDED_BY(mu_) = 0;
  size_t running_ GUARDED_BY(mu_) = 0;  // analyses
  uint64_t trim_epoch_ GUARDED_BY(mu_) = 0;
  size_t untrimmed_ GUARDED_BY(mu_) = 0;  // threads yet to trim for trim_epoch_
  bool stopping_ GUARDED_BY(mu_) = false;
  // One per slot (see Replace); not joinable where no thread could start.
  std::vector<Thread> threads_ GUARDED_BY(mu_);
};

namespace {

// Per-thread scratch reused from one directory to the next, so a scan
// allocates nothing but tree nodes once warm. What grows with the largest
// directory or the deepest path lives in pages of its own rather than the
// thread's malloc arena, so releasing it gives the pages back whatever else
// that arena still holds.
struct Scratch {
  static constexpr size_t kDentsSize = 64 * 1024;
  std::unique_ptr<char[]> dents{new char[kDentsSize]};
  std::pmr::vector<char> names{MappedPages()};
  std::pmr::vector<Entry> entries{MappedPages()};
  std::pmr::vector<Task> tasks{MappedPages()};
  std::pmr::vector<std::string_view> folded_names{MappedPages()};  // into `names`

  // The path of the directory being scanned, kept as a stack of the
  // directories it is made of: the next directory is usually a child of the
  // last, so its path costs one append instead of a walk to the top (which
  // would make a deep chain quadratic).
  uint64_t path_owner = 0;  // analysis id the stack belongs to
  std::pmr::string path{MappedPages()};
  // (directory, its serial, length of the path up to it); the serial keeps a
  // folded directory freed and another allocated at its address apart.
  struct Level {
    const Dir* dir;
    uint64_t serial;
    size_t len;
  };
  std::pmr::vector<Level> path_stack{MappedPages()};
  std::pmr::vector<const Dir*> missing{MappedPages()};

  // The filesystem types of the devices met lately, for ListingEnds; kept
  // per analysis, as a device number may come back with another filesystem.
  struct FsType {
    uint64_t analysis = 0;
    dev_t dev = 0;
    long type = 0;  // 0: unknown
  };
  std::array<FsType, 4> fs_types{};
  size_t fs_types_next = 0;

  long FsTypeOf(Os& os, uint64_t analysis, dev_t dev, int fd) {
    for (const FsType& f : fs_types) {
      if (f.analysis == analysis && f.dev == dev) return f.type;
    }
    struct statfs sfs {};
    const long type = os.StatFsFd(fd, &sfs) == 0 ? static_cast<long>(sfs.f_type) : 0;
    fs_types[fs_types_next] = {analysis, dev, type};
    fs_types_next = (fs_types_next + 1) % fs_types.size();
    return type;
  }

  template <typename String>
  static void AppendName(String& p, std::string_view name) {
    if (!p.empty() && p.back() != '/') p.push_back('/');
    p.append(name);
  }

  // The path of the entry `name` of the directory being scanned, for messages.
  std::string PathOf(std::string_view name) const {
    std::string p(path);
    AppendName(p, name);
    return p;
  }

  // The relative path from the directory at depth `from` on the current path
  // down to the one at depth `to`.
  std::string_view PathBetween(uint32_t from, uint32_t to) const {
    const size_t begin = path_stack[from].len;
    const size_t end = path_stack[to].len;
    std::string_view rel(path.data() + begin, end - begin);
    if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    return rel;
  }

  // Appends the records of one getdents64 read of `n` bytes in `dents`; "."
  // and ".." are not entries.
  void AddDents(ssize_t n) {
    for (ssize_t off = 0; off < n;) {
      auto* de = reinterpret_cast<const dirent64*>(dents.get() + off);
      off += de->d_reclen;
      const char* nm = de->d_name;
      if (nm[0] == '.' && (nm[1] == '\0' || (nm[1] == '.' && nm[2] == '\0'))) continue;
      size_t len = std::strlen(nm);
      entries.push_back(
          {static_cast<uint32_t>(names.size()), static_cast<uint16_t>(len), de->d_type});
      names.insert(names.end(), nm, nm + len + 1);
    }
  }

  // Byte order of the names, the order kept directories list their children in.
  void SortEntries() {
    const char* base = names.data();
    std::sort(entries.begin(), entries.end(), [base](const Entry& a, const Entry& b) {
      return std::string_view(base + a.name_off, a.name_len) <
             std::string_view(base + b.name_off, b.name_len);
    });
  }

  void SetPath(const ParallelAnalyzer::State& st, const Dir* d) {
    if (path_owner != st.id) {
      path_owner = st.id;
      path_stack.clear();
    }
    missing.clear();
    const Dir* x = d;
    bool found = false;
    for (;;) {
      if (x->depth() < path_stack.size() && path_stack[x->depth()].dir == x &&
          path_stack[x->depth()].serial == x->serial()) {
        found = true;
        break;
      }
      missing.push_back(x);
      if (x->depth() == 0) break;
      x = static_cast<const Dir*>(x->GetParent());
    }
    if (found) {
      path_stack.resize(x->depth() + 1);
      path.resize(path_stack.back().len);
    } else {
      path.assign(st.child_base);
      path_stack.clear();
      path_stack.push_back({missing.back(), missing.back()->serial(), path.size()});
      missing.pop_back();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      AppendName(path, (*it)->GetName());
      path_stack.push_back({*it, (*it)->serial(), path.size()});
    }
  }

  // Everything sized by the largest directory, depth or fan-out met so far.
  template <typename Container>
  static void Drop(Container& c) {
    Container(c.get_allocator()).swap(c);
  }

  void Release() {
    Drop(names);
    Drop(entries);
    Drop(tasks);
    Drop(folded_names);
    Drop(path);
    Drop(path_stack);
    Drop(missing);
    path_owner = 0;
  }

  void Trim() {
    // A huge directory once should not pin its listing's memory for good.
    constexpr size_t kKeep = 1 << 20;
    if (names.capacity() > kKeep) Drop(names);
    if (entries.capacity() * sizeof(Entry) > kKeep) Drop(entries);
    if (tasks.capacity() * sizeof(Task) > kKeep) Drop(tasks);
    if (folded_names.capacity() * sizeof(std::string_view) > kKeep) Drop(folded_names);
  }
};

thread_local Scratch tls_scratch;

// The largest record getdents64 gives: its header and a NAME_MAX name with
// its terminator, padded to eight bytes.
constexpr size_t kMaxDirentSize = (offsetof(dirent64, d_name) + NAME_MAX + 1 + 7) / 8 * 8;

// Whether a read that leaves room for another record in the buffer has listed
// the rest of the directory `fd` (status `dst`), so that the read that would
// return 0 can be spared: in a tree of ten-entry directories that read is one
// system call in fourteen, and system calls are nearly all a scan costs.
// Only where the filesystem makes it certain. tmpfs lists from memory until
// the buffer is full. ext4 reads a single-block directory whole before giving
// out any of it, so a failing block fails the first read and cannot cut a
// listing short. Anywhere else (a larger ext4 directory, XFS, network and
// FUSE filesystems) a read may stop early, at a failed block or a server's
// page, with its error kept for the next read, which therefore still happens.
bool ListingEnds(Scratch& s, const ParallelAnalyzer::State& st, const struct stat& dst, int fd) {
  switch (s.FsTypeOf(*st.os, st.id, dst.st_dev, fd)) {
    case TMPFS_MAGIC:
      return true;
    case EXT4_SUPER_MAGIC:
      return dst.st_blksize > 0 && dst.st_size <= dst.st_blksize;
    default:
      return false;
  }
}

void TrimScratch() { tls_scratch.Release(); }

std::string PathOf(const ParallelAnalyzer::State& st, const Dir* d) {
  std::vector<std::string_view> names;
  for (const Dir* x = d; x->depth() > 0; x = static_cast<const Dir*>(x->GetParent())) {
    names.push_back(x->GetName());
  }
  std::string path = st.child_base;
  for (auto it = names.rbegin(); it != names.rend(); ++it) Scratch::AppendName(path, *it);
  return path;
}

// Whether the listing in `s` holds an entry that leaves its directory out.
bool HoldsMarker(const ParallelAnalyzer::State& st, const Scratch& s) {
  for (const Entry& e : s.entries) {
    const std::string_view name(s.names.data() + e.name_off, e.name_len);
    for (const std::string& marker : st.exclude_if_present) {
      if (name == marker) return true;
    }
  }
  return false;
}

}  // namespace

// What one directory's scan carries from one step to the next.
struct Scanner::Scan {
  Scan(ParallelAnalyzer::State& state, Scratch& scratch, Dir* dir, size_t arena, bool is_top,
       StallWatch& stall_watch)
      : st(state),
        s(scratch),
        d(dir),
        arena_id(arena),
        top(is_top),
        watch(stall_watch),
        stopped(state.stop != nullptr && state.stop->load(std::memory_order_relaxed)),
        folds(Folds(state, *dir,
                    is_top ? std::string_view(state.raw_path) : std::string_view(scratch.path))) {}

  // The path messages name: as given for the top, composed below it.
  std::string_view Path() const {
    return top ? std::string_view(st.raw_path) : std::string_view(s.path);
  }

  ParallelAnalyzer::State& st;
  Scratch& s;
  Dir* d;
  size_t arena_id;
  bool top;
  // Every filesystem call runs under it. Once the thread is given up, each
  // step returns at once and touches nothing more of `st` or `d`.
  StallWatch& watch;
  // A stopped analysis lists nothing more: the directory goes through the
  // usual bookkeeping as an empty one, so every count still comes down, and
  // its incomplete tree is thrown away by the caller.
  bool stopped;
  // Below the depth the caller keeps, entries become totals, not nodes.
  bool folds;
  // Left out by what it holds: goes through the bookkeeping as an empty
  // directory, and its parent drops it (see Attach and Complete).
  bool left_out = false;
  UniqueFd fd;             // open for listing; invalid when there is nothing to list
  struct stat dst {};      // the directory's own status, once read
  Error list_error;        // why the listing is missing or cut short
  int64_t total_size = 0;  // of the files listed, for progress
};

bool Scanner::ScanDir(ParallelAnalyzer::State& st, Dir* d, size_t arena_id, DirFd* anchor, bool top,
                      StallWatch& watch) {
  // A folded directory is waited for through its kept ancestor, which cannot
  // complete before it (see Complete).
  if (d->serial_ == 0) st.wait.Add(1);
  Scratch& s = tls_scratch;
  s.SetPath(st, d);
  Scan sc(st, s, d, arena_id, top, watch);
  // On a filesystem that stopped answering, a scan would only add a thread
  // to those already stuck there.
  if (!top && st.stall_timeout > StallClock::duration::zero() &&
      StallWatchdog::Get().Stalled(sc.Path())) {
    logger::Infof("{}: not read: the filesystem does not answer", sc.Path());
    GiveUp(st, d);
    ReleaseDirFd(anchor);
    return true;
  }
  Open(sc, anchor);
  if (watch.given_up()) return false;
  List(sc);
  if (watch.given_up()) return false;
  if (sc.list_error) {
    LogScanError(sc.list_error);
    st.unreadable_dirs.fetch_add(1, std::memory_order_relaxed);
    if (OutOfFds(sc.list_error.errnum())) st.short_of_fds.fetch_add(1, std::memory_order_relaxed);
  }
  sc.left_out = !top && !st.exclude_if_present.empty() && HoldsMarker(st, s);
  if (sc.left_out) s.entries.clear();
  // Kept entries are in byte order. Totals do not depend on the order: a
  // multi-linked file met twice within one folded subtree counts once either
  // way.
  if (!sc.folds) s.SortEntries();
  const auto count = static_cast<uint32_t>(s.entries.size());
  Prepare(sc, count);
  // Subdirectories become tasks, or queued names in a folding directory; their
  // anchor is known once they are counted.
  s.tasks.clear();
  s.folded_names.clear();
  for (const Entry& e : s.entries) {
    // A status that does not come blocks the whole directory: its thread is
    // given up with it, and the directory is reported unreadable.
    AddEntry(sc, e);
    if (watch.given_up()) return false;
  }
  HandOff(sc, anchor);
  st.SendProgress(sc.folds ? nullptr : d, count, sc.total_size);
  s.Trim();
  return true;
}

void Scanner::GiveUp(ParallelAnalyzer::State& st, Dir* d) {
  // The bookkeeping of a scan that listed nothing (see HandOff), with what it
  // may have created before it stopped left in place, as for a listing that
  // fails part-way.
  const bool folds = d->depth_ >= st.keep_depth;
  d->SetFlag(kFlagError);
  st.unreadable_dirs.fetch_add(1, std::memory_order_relaxed);
  st.stalled_dirs.fetch_add(1, std::memory_order_relaxed);
  if (folds) {
    if (d->folded_ == nullptr) d->folded_ = st.tree->NewFolded();  // the kept level
    d->pending_.store(1, std::memory_order_relaxed);
  } else {
    st.wait.Done();
  }
}

// Below the top, a directory opens relative to its parent, so that no path
// longer than PATH_MAX is ever needed and no symbolic link is followed: from
// the anchor itself when it is the parent, otherwise from a descriptor walked
// down to from the anchor, held only until the status is read (a refused
// open still reads the status through it).
void Scanner::Open(Scan& sc, DirFd* anchor) {
  if (sc.stopped) return;
  const CName name(sc.d->GetName());
  UniqueFd walked;
  int parent_fd = -1;
  int walk_errno = 0;
  if (anchor != nullptr && anchor->dir == sc.d->parent_) {
    parent_fd = anchor->fd;
  } else if (anchor != nullptr) {
    walked.reset(OpenBeneath(*sc.st.os, anchor->fd,
                             sc.s.PathBetween(anchor->dir->depth(), sc.d->depth() - 1), sc.watch));
    if (sc.watch.given_up()) return;
    parent_fd = walked.get();
    if (!walked.valid()) walk_errno = errno;
  }
  sc.fd.reset(OpenDir(sc, parent_fd, name, walk_errno));
  if (sc.watch.given_up()) return;
  ReadStatus(sc, parent_fd, name);
}

// The descriptor to list `sc.d` through, or -1 with errno set. Only the top
// opens by its path; a directory whose parent could not be reached fails with
// the walk's error.
int Scanner::OpenDir(Scan& sc, int parent_fd, const CName& name, int walk_errno) {
  if (sc.top) {
    return OpenWaitingForFds([&] {
      return sc.st.os->OpenAt(AT_FDCWD, sc.st.raw_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    });
  }
  if (parent_fd >= 0 && name.fits) {
    return OpenWaitingForFds([&] {
      return WatchedOpen(sc.watch, [&] {
        return sc.st.os->OpenAt(parent_fd, name.str,
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      });
    });
  }
  errno = walk_errno != 0 ? walk_errno : ENAMETOOLONG;
  return -1;
}

// Right after the open, whose errno a refusal reports: the directory's time,
// the top's device (which a scan kept to one filesystem compares with), and
// whether `sc.d` is a mount point such a scan keeps as an empty directory.
void Scanner::ReadStatus(Scan& sc, int parent_fd, const CName& name) {
  ParallelAnalyzer::State& st = sc.st;
  Dir* d = sc.d;
  if (!sc.fd.valid()) {
    sc.list_error = Error::Sys("open", sc.Path(), errno);
    // The directory's own time is still worth having when only its listing is
    // refused.
    int rc = sc.top ? st.os->StatAt(AT_FDCWD, st.raw_path.c_str(), &sc.dst, 0)
             : (parent_fd >= 0 && name.fits)
                 ? sc.watch.Run([&] { return st.os->StatAt(parent_fd, name.str, &sc.dst, 0); })
                 : -1;
    if (rc == 0 && !sc.watch.given_up()) SetOwnStatus(st, d, sc.dst);
    return;
  }
  if (sc.watch.Run([&] { return st.os->StatFd(sc.fd.get(), &sc.dst); }) != 0 ||
      sc.watch.given_up()) {
    return;
  }
  SetOwnStatus(st, d, sc.dst);
  if (sc.top) {
    st.root_dev = sc.dst.st_dev;
  } else if (st.one_filesystem && sc.dst.st_dev != st.root_dev) {
    sc.fd.reset();  // a mount point: kept as an empty directory
  }
}

// Reads the listing into the scratch's names and entries. A failed read keeps
// what came before it and records the error: the directory is flagged, and
// what it did list still counts.
void Scanner::List(Scan& sc) {
  Scratch& s = sc.s;
  s.names.clear();
  s.entries.clear();
  if (!sc.fd.valid()) return;
  const bool short_read_ends =
      sc.watch.Run([&] { return ListingEnds(s, sc.st, sc.dst, sc.fd.get()); });
  if (sc.watch.given_up()) return;
  for (;;) {
    ssize_t n = sc.watch.Run(
        [&] { return sc.st.os->ReadDirents(sc.fd.get(), s.dents.get(), Scratch::kDentsSize); });
    if (sc.watch.given_up()) return;
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      sc.list_error = Error::Sys("readdirent", sc.Path(), errno);
      break;
    }
    s.AddDents(n);
    if (short_read_ends && static_cast<size_t>(n) <= Scratch::kDentsSize - kMaxDirentSize) break;
  }
}

// Before the entries are added: the flag they may still turn into an error,
// the kept level's record that its subtree folds into, and a child list of
// the listing's size (files fill it now, subdirectories as their scans
// attach).
void Scanner::Prepare(Scan& sc, uint32_t count) {
  Dir* d = sc.d;
  d->SetFlag(sc.left_out     ? kFlagLeftOut
             : sc.list_error ? kFlagError
                             : (count == 0 ? kFlagEmpty : kFlagNone));
  if (sc.folds && d->folded_ == nullptr) d->folded_ = sc.st.tree->NewFolded();  // the kept level
  if (count > 0 && !sc.folds) {
    Arena& arena = sc.st.tree->arena(sc.arena_id);
    d->children_ = static_cast<Node**>(arena.Allocate(sizeof(Node*) * count));
    d->cap_ = count;
  }
}

// A type the listing leaves unknown is read from the entry's status, which a
// file needs anyway; a subdirectory needs none. An entry whose status cannot
// be read is left out and flags the directory.
void Scanner::AddEntry(Scan& sc, const Entry& e) {
  const char* ename = sc.s.names.data() + e.name_off;
  const std::string_view eview(ename, e.name_len);
  if (!sc.st.exclude_patterns.empty() && LeftOutByName(sc.st, ename)) return;
  struct stat est;  // filled by fstatat before any use
  bool have_stat = false;
  unsigned type = e.type;
  if (type == DT_UNKNOWN) {
    if (!StatEntry(sc, ename, eview, est)) return;
    have_stat = true;
    type = IFTODT(est.st_mode);
  }
  if (type == DT_DIR) {
    AddDirEntry(sc, eview);
    return;
  }
  if (!have_stat && !StatEntry(sc, ename, eview, est)) return;
  if (sc.st.follow_symlinks && S_ISLNK(est.st_mode) && !Follow(sc, eview, est)) return;
  AddFileEntry(sc, eview, est);
}

// The entry's own status, not a link's target's; false, with the error logged
// and the directory flagged, when it cannot be read.
bool Scanner::StatEntry(Scan& sc, const char* ename, std::string_view eview, struct stat& est) {
  const int rc =
      sc.watch.Run([&] { return sc.st.os->StatAt(sc.fd.get(), ename, &est, AT_SYMLINK_NOFOLLOW); });
  if (sc.watch.given_up()) return false;
  if (rc == 0) return true;
  LogScanError(Error::Sys("lstat", sc.s.PathOf(eview), errno));
  sc.d->SetFlag(kFlagError);
  return false;
}

// A followed link counts as its target, or as itself when the target is a
// directory (never entered); false, with the error logged and the directory
// flagged, when the link cannot be resolved.
bool Scanner::Follow(Scan& sc, std::string_view eview, struct stat& est) {
  Result<std::optional<struct stat>> target =
      sc.watch.Run([&] { return FollowSymlink(sc.s.PathOf(eview)); });
  if (sc.watch.given_up()) return false;
  if (!target.ok()) {
    LogScanError(target.error());
    sc.d->SetFlag(kFlagError);
    return false;
  }
  if (target->has_value()) est = **target;
  return true;
}

// A subdirectory the caller does not ignore becomes a task of its own under a
// kept directory, or a queued name under a folding one, which costs no node
// until its scan starts.
void Scanner::AddDirEntry(Scan& sc, std::string_view eview) {
  ParallelAnalyzer::State& st = sc.st;
  Scratch& s = sc.s;
  if (st.ignore_dir) {
    size_t keep = s.path.size();
    Scratch::AppendName(s.path, eview);
    bool skip = st.ignore_dir(eview, s.path);
    s.path.resize(keep);
    if (skip) return;
  }
  if (sc.folds) {
    s.folded_names.push_back(eview);
    return;
  }
  Dir* c = st.tree->NewDir(eview, sc.d, kFlagNone, 0, sc.arena_id);
  c->depth_ = sc.d->depth_ + 1;
  s.tasks.push_back({&st, c, nullptr, nullptr});
}

// A file below the kept depth is only totals in the folding directory's
// record; above it, a node of the directory.
void Scanner::AddFileEntry(Scan& sc, std::string_view eview, const struct stat& est) {
  Dir* d = sc.d;
  sc.total_size += est.st_size;
  const FileInfo info = InfoOf(est, sc.st.record_owners);
  if (sc.folds) {
    const fs::InodeKey key{info.dev, info.ino};
    d->folded_->AddFile(info, info.ino != 0 ? &key : nullptr);
    return;
  }
  File* f = sc.st.tree->NewFile(eview, d, info, sc.arena_id);
  d->children_[d->len_++] = f;
}

// Hands the subdirectories to the pool; their scans attach them here. A
// directory without any is done with `anchor` at once, and a kept one is then
// complete. A folding directory also counts its own attachment among what it
// waits for (see Complete).
void Scanner::HandOff(Scan& sc, DirFd* anchor) {
  Scratch& s = sc.s;
  Dir* d = sc.d;
  const auto n = static_cast<uint32_t>(sc.folds ? s.folded_names.size() : s.tasks.size());
  if (sc.folds) d->pending_.store(n + 1, std::memory_order_relaxed);
  if (n == 0) {
    ReleaseDirFd(anchor);
    if (!sc.folds) sc.st.wait.Done();
    return;
  }
  if (!sc.folds) d->pending_.store(n, std::memory_order_relaxed);
  DirFd* theirs = AnchorFor(sc, anchor, n);
  sc.fd.reset();
  if (sc.folds) {
    s.tasks.push_back({&sc.st, nullptr, sc.st.tree->QueueFoldedDirs(d, s.folded_names), theirs});
  } else {
    for (Task& t : s.tasks) t.anchor = theirs;
  }
  sc.st.pool->Push(s.tasks);
}

// What `n` subdirectories open relative to, with a reference for each: this
// directory's descriptor while the budget allows holding it (the top's is
// always held), otherwise this directory's own anchor, whose reference passes
// to the first of them. nullptr only for an unreadable top, which has no
// subdirectories.
DirFd* Scanner::AnchorFor(Scan& sc, DirFd* anchor, uint32_t n) {
  if (sc.fd.valid() && TryHoldFd(sc.top)) {
    auto* held = new DirFd{sc.fd.release(), n, sc.d, sc.st.os};
    ReleaseDirFd(anchor);
    return held;
  }
  if (anchor != nullptr) {
    anchor->refs.fetch_add(n - 1, std::memory_order_relaxed);
    return anchor;
  }
  return nullptr;
}

void Scanner::Attach(ParallelAnalyzer::State& st, Dir* d) {
  Dir* parent = static_cast<Dir*>(d->parent_);
  // A folding parent holds no nodes: it takes each subdirectory's totals
  // once that subtree is complete (see Complete).
  if (parent->folded_ != nullptr) return;
  // Appended in the order scans finish; the slot index is claimed first and
  // the count dropped after the write, so the last finisher sees every slot.
  if (d->flag() != kFlagLeftOut) {
    uint32_t i = std::atomic_ref<uint32_t>(parent->len_).fetch_add(1, std::memory_order_relaxed);
    parent->children_[i] = d;
  }
  if (parent->pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) st.wait.Done();
}

void Scanner::Finish(ParallelAnalyzer::State& st, Dir* d) {
  // Read before attaching: once attached, a directory that does not fold may
  // be the last thing its analysis waited for, and go with its tree.
  const bool folds = d->folded_ != nullptr;
  Attach(st, d);
  if (folds) Scanned(st, d);
}

void Scanner::Scanned(ParallelAnalyzer::State& st, Dir* d) {
  if (d->folded_ != nullptr && d->pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    Complete(st, d);
  }
}

void Scanner::Complete(ParallelAnalyzer::State& st, Dir* d) {
  // Runs on the thread that finished the last piece of `d`'s subtree, when
  // every subdirectory of `d` has already folded into it. A directory below
  // the kept depth folds into its parent at once and is freed, so a folding
  // directory holds only the subdirectories still being scanned, however
  // many it has. Climbs as long as that completes the parent too.
  for (Dir* cur = d;;) {
    cur->folded_->DropRepeatedLinks();
    if (cur->serial_ == 0) {
      // The deepest kept level: its node stays, with what was folded into it.
      st.wait.Done();
      return;
    }
    Dir* parent = static_cast<Dir*>(cur->parent_);
    if (cur->flag() != kFlagLeftOut) {
      MutexLock lock(st.FoldLock(parent));
      parent->folded_->AddDir(*cur->folded_, *cur);
    }
    st.tree->FreeFoldedDir(cur);
    if (parent->pending_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    cur = parent;
  }
}

// ---- ParallelAnalyzer ----

ParallelAnalyzer::ParallelAnalyzer(AnalyzerOptions options)
    : options_(std::move(options)), state_(std::make_unique<State>()) {
  state_->wait.Init();
}

ParallelAnalyzer::~ParallelAnalyzer() = default;

std::unique_ptr<ParallelAnalyzer> CreateAnalyzer(AnalyzerOptions options) {
  return std::make_unique<ParallelAnalyzer>(std::move(options));
}

std::shared_ptr<ScanPool> NewScanPool(Os& os, size_t slots) {
  return std::make_shared<ScanPool>(os, slots);
}

Result<std::shared_ptr<Dir>> ParallelAnalyzer::AnalyzeDir(std::string_view path,
                                                          common::ShouldDirBeIgnored ignore,
                                                          bool constant_gc) {
  State& st = *state_;
  if (st.tree != nullptr) fs::Fatal("AnalyzeDir called twice on one analyzer");
  if (options_.os != nullptr) st.os = options_.os;
  st.pool = options_.pool != nullptr ? options_.pool.get() : &ScanPool::Default();
  st.stall_timeout = options_.stall_timeout;
  // Only the subdirectory scans are watched: the top is scanned on the
  // caller's thread, which cannot be replaced, and is never given up.
  StallWatch top_watch({});
  const bool watched = st.stall_timeout > StallClock::duration::zero();
  // The threads first, before anything the analysis changes for the
  // process: a start that fails leaves the process as it found it.
  if (watched) {
    if (Error e = StallWatchdog::Get().AnalysisStarted(*st.os, st.stall_timeout)) return e;
  }
  if (Error e = st.pool->AnalysisStarted()) {
    if (watched) StallWatchdog::Get().AnalysisEnded(st.stall_timeout);
    return e;
  }
  ScanPool& pool = *st.pool;
  std::optional<MemoryMonitor> monitor;
  int previous_gc = 0;
  if (!constant_gc) {
    previous_gc = SetGCPercent(-1);
    monitor.emplace(*st.os);
  }
  st.ignore_dir = std::move(ignore);
  st.follow_symlinks = follow_symlinks_;
  if (options_.keep_depth) st.keep_depth = *options_.keep_depth;
  st.on_scan = options_.on_scan;
  st.keep_deeper = options_.keep_deeper;
  st.exclude_patterns = options_.exclude_patterns;
  st.exclude_if_present = options_.exclude_if_present;
  st.record_owners = options_.record_owners;
  st.one_filesystem = options_.one_filesystem;
  st.stop = options_.stop;
  st.tree = std::make_shared<Tree>(pool.size() + 1);
  Result<Thread> progress = st.os->StartThread("progress thread", [&st] { st.RunProgress(); });
  if (progress.ok()) {
    st.progress_task = std::move(*progress);
  } else {
    logger::Warnf("{}; progress is counted at the end", progress.error().message());
  }

  // A trailing slash names the same directory; without trimming it the top
  // would be named after its parent's path.
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  st.raw_path = std::string(path);
  st.child_base = CleanPath(trimmed);
  if (st.child_base == ".") st.child_base.clear();

  Dir* top = st.tree->NewDir(BaseName(trimmed), nullptr, kFlagNone, 0, pool.size());
  (void)Scanner::ScanDir(st, top, pool.size(), nullptr, true, top_watch);
  Scanner::Scanned(st, top);
  top->SetBasePath(DirName(trimmed));
  st.wait.Wait();

  {
    MutexLock lock(st.progress_mu);
    st.progress_done = true;
  }
  st.progress_cv.notify_all();
  if (st.progress_task.joinable()) {
    st.progress_task.Join();
  } else {
    st.RunProgress();  // one pass: progress_done is set
  }
  TrimScratch();  // the top was scanned on this thread
  pool.AnalysisEnded();
  if (watched) StallWatchdog::Get().AnalysisEnded(st.stall_timeout);
  st.done.Broadcast();
  if (monitor) {
    monitor->Stop();  // before the restore, so the monitor cannot undo it
    SetGCPercent(previous_gc);
  }
  return std::shared_ptr<Dir>(st.tree, top);
}

common::CurrentProgress ParallelAnalyzer::GetProgress() const {
  MutexLock lock(state_->progress_mu);
  return state_->progress;
}

int64_t ParallelAnalyzer::UnreadableDirs() const {
  return state_->unreadable_dirs.load(std::memory_order_relaxed);
}

int64_t ParallelAnalyzer::StalledDirs() const {
  return state_->stalled_dirs.load(std::memory_order_relaxed);
}

size_t StalledFilesystems() { return StallWatchdog::Get().StalledFilesystems(); }
size_t StuckScanThreads() { return StallWatchdog::Get().StuckThreads(); }

int64_t ParallelAnalyzer::ShortOfFds() const {
  return state_->short_of_fds.load(std::memory_order_relaxed);
}

size_t HeldFdLimit() { return Budget().held_limit; }
size_t HeldFds() { return g_held_fds.load(std::memory_order_relaxed); }
size_t ScanFdLimit() { return Budget().held_limit + TransientFds(); }

}  // namespace spacetally::analyze
