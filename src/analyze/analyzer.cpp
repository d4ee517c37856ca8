#include "analyze/analyzer.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analyze/memory.h"
#include "base/error.h"
#include "base/fd.h"
#include "fs/path.h"
#include "logger/logger.h"

namespace spacetally::analyze {

// ---- WaitGroup ----

void WaitGroup::Init() {
  std::lock_guard lock(access_);
  open_ = false;
}

void WaitGroup::Add(int64_t n) {
  std::lock_guard lock(access_);
  value_ += n;
}

void WaitGroup::Done() {
  std::lock_guard lock(access_);
  if (--value_ == 0) {
    open_ = true;
    // Notified under the lock: the waiter may destroy this object as soon as
    // it sees the gate open.
    cv_.notify_all();
  }
}

void WaitGroup::Wait() {
  std::unique_lock lock(access_);
  if (value_ <= 0) return;
  cv_.wait(lock, [this] { return open_; });
  open_ = false;
}

// ---- Processors and slots ----

size_t UsableProcessors() {
  static const size_t count = [] {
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
  return count;
}

size_t ScanSlots() { return 3 * UsableProcessors(); }

namespace {

// A directory descriptor shared by the scans of its subdirectories, which
// open themselves relative to it; closed when the last of them has opened.
struct DirFd {
  int fd;
  std::atomic<uint32_t> refs;
};

// Descriptors held for pending subdirectories, process-wide. Above the budget
// subdirectories open by full path instead, which is always possible while
// the path is shorter than PATH_MAX.
std::atomic<size_t> g_held_fds{0};

size_t FdBudget() {
  static const size_t budget = [] {
    rlimit rl{};
    size_t soft = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) soft = rl.rlim_cur;
    return std::clamp<size_t>(soft / 8, 16, 4096);
  }();
  return budget;
}

void ReleaseDirFd(DirFd* d) {
  if (d != nullptr && d->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    ::close(d->fd);
    g_held_fds.fetch_sub(1, std::memory_order_relaxed);
    delete d;
  }
}

std::atomic<size_t> g_active_scans{0};
std::atomic<size_t> g_max_active_scans{0};
std::function<void()> g_scan_hook;
std::atomic<uint64_t> g_next_analysis_id{1};

fs::Time MtimeOf(const struct stat& st) {
  return fs::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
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

// Resolves every symbolic link in `path` the way a lexical walk does: each
// element is checked with lstat and links are spliced in, at most 255 of them.
Result<std::string> EvalSymlinks(std::string path) {
  size_t vol_len = (!path.empty() && path[0] == '/') ? 1 : 0;
  std::string dest = path.substr(0, vol_len);
  int links = 0;
  for (size_t start = vol_len, end = vol_len; start < path.size(); start = end) {
    while (start < path.size() && path[start] == '/') ++start;
    end = start;
    while (end < path.size() && path[end] != '/') ++end;
    std::string_view elem(path.data() + start, end - start);
    if (elem.empty()) break;
    if (elem == ".") continue;
    if (elem == "..") {
      size_t last = dest.rfind('/');
      if (last == std::string::npos || last < vol_len ||
          std::string_view(dest).substr(last + 1) == "..") {
        // Nothing left to back over (or only ".." elements): keep it.
        if (dest.size() > vol_len) dest += '/';
        dest += "..";
      } else {
        dest.resize(last);
      }
      continue;
    }
    if (dest.size() > vol_len && dest.back() != '/') dest += '/';
    dest.append(elem);
    struct stat st {};
    if (::lstat(dest.c_str(), &st) != 0) return Error::Sys("lstat", dest, errno);
    if (!S_ISLNK(st.st_mode)) {
      if (!S_ISDIR(st.st_mode) && end < path.size()) {
        return Error::FromErrno(ENOTDIR, ErrnoText(ENOTDIR));
      }
      continue;
    }
    if (++links > 255) return Error("EvalSymlinks: too many links");
    std::string link(PATH_MAX + 1, '\0');
    ssize_t n = ::readlink(dest.c_str(), link.data(), link.size());
    if (n < 0) return Error::Sys("readlink", dest, errno);
    link.resize(static_cast<size_t>(n));
    path = link + path.substr(end);
    if (!link.empty() && link[0] == '/') {
      dest.assign(1, '/');  // not = "/": g++ 12 misreports that as an overlapping copy at -O3
      end = 1;
      vol_len = 1;
    } else {
      size_t last = dest.rfind('/');
      if (last == std::string::npos || last < vol_len) {
        dest.resize(vol_len);
      } else {
        dest.resize(last);
      }
      end = 0;
    }
  }
  return fs::CleanPath(dest);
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
  std::shared_ptr<Tree> tree;
  WaitGroup wait;
  common::ShouldDirBeIgnored ignore_dir;
  bool follow_symlinks = false;
  bool one_filesystem = false;
  dev_t root_dev = 0;  // of the top directory; written before any subdirectory scan starts
  const std::atomic<bool>* stop = nullptr;
  std::atomic<int64_t> unreadable_dirs{0};
  std::string raw_path;    // as given to AnalyzeDir
  std::string child_base;  // what subdirectory paths are composed on
  common::SignalGroup done;

  // Progress: scans add to `pending` without waiting; the progress task folds
  // it into `progress` a few times a second and once more at the end.
  struct Batch {
    int64_t count = 0;
    int64_t size = 0;
    const Dir* last = nullptr;
  };
  mutable std::mutex progress_mu;
  std::condition_variable progress_cv;
  Batch pending;                     // guarded by progress_mu
  bool progress_done = false;        // guarded by progress_mu
  common::CurrentProgress progress;  // written by the progress task only
  const Dir* progress_last = nullptr;
  std::thread progress_task;

  void SendProgress(const Dir* dir, int64_t count, int64_t size) {
    std::lock_guard lock(progress_mu);
    pending.count += count;
    pending.size += size;
    pending.last = dir;
  }

  void RunProgress() {
    std::unique_lock lock(progress_mu);
    for (;;) {
      bool done_now = progress_cv.wait_for(lock, std::chrono::milliseconds(100),
                                           [this] { return progress_done; });
      progress.ItemCount += pending.count;
      progress.TotalSize += pending.size;
      if (pending.last != nullptr) progress_last = pending.last;
      pending = Batch{};
      if (done_now) break;
    }
    // Paths are composed once at the end: the tree is complete then, and a
    // deep tree would make composing every reported path quadratic.
    if (progress_last != nullptr) progress.CurrentItemName = progress_last->GetPath();
  }
};

// ---- The scan pool ----

namespace {

struct Task {
  ParallelAnalyzer::State* state;
  Dir* dir;
  DirFd* parent_fd;
};

}  // namespace

class Scanner final {
 public:
  // Builds `d`: lists it, creates its file entries, starts its subdirectory
  // tasks and reports progress. `parent_fd` is released once `d` is open.
  static void ScanDir(ParallelAnalyzer::State& st, Dir* d, size_t arena, DirFd* parent_fd,
                      bool top);
  static void Attach(ParallelAnalyzer::State& st, Dir* d);
};

namespace {

// Process-wide pool of scan threads: each thread is one slot. Tasks wait in
// a LIFO queue; depth-first order keeps few directory descriptors held and
// the path cache of each thread warm. Never destroyed: analyses may still be
// running in other threads while the process exits.
class ScanPool final {
 public:
  static ScanPool& Get() {
    static ScanPool* pool = new ScanPool(ScanSlots());
    return *pool;
  }

  size_t size() const { return threads_.size(); }

  void Push(std::vector<Task>& tasks) {
    size_t wake;
    {
      std::lock_guard lock(mu_);
      stack_.insert(stack_.end(), tasks.begin(), tasks.end());
      wake = std::min(tasks.size(), idle_);
    }
    for (size_t i = 0; i < wake; ++i) cv_.notify_one();
    tasks.clear();
  }

 private:
  explicit ScanPool(size_t n) {
    threads_.reserve(n);
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this, i] { Run(i); });
  }

  void Run(size_t id) {
    for (;;) {
      Task t;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        cv_.wait(lock, [this] { return !stack_.empty(); });
        --idle_;
        t = stack_.back();
        stack_.pop_back();
      }
      size_t now = g_active_scans.fetch_add(1, std::memory_order_relaxed) + 1;
      size_t seen = g_max_active_scans.load(std::memory_order_relaxed);
      while (now > seen && !g_max_active_scans.compare_exchange_weak(seen, now)) {
      }
      if (g_scan_hook) g_scan_hook();
      Scanner::ScanDir(*t.state, t.dir, id, t.parent_fd, false);
      Scanner::Attach(*t.state, t.dir);
      g_active_scans.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Task> stack_;  // guarded by mu_
  size_t idle_ = 0;          // guarded by mu_
  std::vector<std::thread> threads_;
};

struct Entry {
  uint32_t name_off;
  uint16_t name_len;
  uint8_t type;
};

// Per-thread scratch reused from one directory to the next, so a scan
// allocates nothing but tree nodes once warm.
struct Scratch {
  static constexpr size_t kDentsSize = 64 * 1024;
  std::unique_ptr<char[]> dents{new char[kDentsSize]};
  std::vector<char> names;
  std::vector<Entry> entries;
  std::vector<Dir*> subdirs;
  std::vector<Task> tasks;

  // The path of the directory being scanned, kept as a stack of the
  // directories it is made of: the next directory is usually a child of the
  // last, so its path costs one append instead of a walk to the top (which
  // would make a deep chain quadratic).
  uint64_t path_owner = 0;  // analysis id the stack belongs to
  std::string path;
  std::vector<std::pair<const Dir*, size_t>> path_stack;
  std::vector<const Dir*> missing;

  static void AppendName(std::string& p, std::string_view name) {
    if (!p.empty() && p.back() != '/') p.push_back('/');
    p.append(name);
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
      if (x->depth() < path_stack.size() && path_stack[x->depth()].first == x) {
        found = true;
        break;
      }
      missing.push_back(x);
      if (x->depth() == 0) break;
      x = static_cast<const Dir*>(x->GetParent());
    }
    if (found) {
      path_stack.resize(x->depth() + 1);
      path.resize(path_stack.back().second);
    } else {
      path = st.child_base;
      path_stack.clear();
      path_stack.emplace_back(missing.back(), path.size());
      missing.pop_back();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      AppendName(path, (*it)->GetName());
      path_stack.emplace_back(*it, path.size());
    }
  }

  void Trim() {
    // A huge directory once should not pin its listing's memory for good.
    constexpr size_t kKeep = 1 << 20;
    if (names.capacity() > kKeep) std::vector<char>().swap(names);
    if (entries.capacity() * sizeof(Entry) > kKeep) std::vector<Entry>().swap(entries);
    if (subdirs.capacity() * sizeof(Dir*) > kKeep) std::vector<Dir*>().swap(subdirs);
    if (tasks.capacity() * sizeof(Task) > kKeep) std::vector<Task>().swap(tasks);
  }
};

thread_local Scratch tls_scratch;

}  // namespace

void Scanner::ScanDir(ParallelAnalyzer::State& st, Dir* d, size_t arena_id, DirFd* parent_fd,
                      bool top) {
  st.wait.Add(1);
  Scratch& s = tls_scratch;
  s.SetPath(st, d);
  const std::string& path = top ? st.raw_path : s.path;
  const std::string_view name = d->GetName();
  Arena& arena = st.tree->arena(arena_id);

  if (st.stop != nullptr && st.stop->load(std::memory_order_relaxed)) {
    ReleaseDirFd(parent_fd);
    st.wait.Done();
    return;
  }

  // The name as a C string for openat: names in the tree are not terminated.
  char cname[NAME_MAX + 2];
  const bool short_name = name.size() <= NAME_MAX;
  if (short_name) {
    std::memcpy(cname, name.data(), name.size());
    cname[name.size()] = '\0';
  }
  int fd;
  if (top) {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else if (parent_fd != nullptr && short_name) {
    fd = ::openat(parent_fd->fd, cname, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } else {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  UniqueFd dir_fd(fd);
  Error list_error;
  struct stat dst {};
  if (!dir_fd.valid()) {
    list_error = Error::Sys("open", path, errno);
    // The directory's own time is still worth having when only its listing is
    // refused.
    int rc = (parent_fd != nullptr && short_name) ? ::fstatat(parent_fd->fd, cname, &dst, 0)
                                                  : ::stat(path.c_str(), &dst);
    if (rc == 0) d->mtime_ = MtimeOf(dst);
  } else if (::fstat(dir_fd.get(), &dst) == 0) {
    d->mtime_ = MtimeOf(dst);
    if (top) {
      st.root_dev = dst.st_dev;
    } else if (st.one_filesystem && dst.st_dev != st.root_dev) {
      dir_fd.reset();  // a mount point: kept as an empty directory
    }
  }
  ReleaseDirFd(parent_fd);

  s.names.clear();
  s.entries.clear();
  if (dir_fd.valid()) {
    for (;;) {
      ssize_t n = ::getdents64(dir_fd.get(), s.dents.get(), Scratch::kDentsSize);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        list_error = Error::Sys("readdirent", path, errno);
        break;
      }
      for (ssize_t off = 0; off < n;) {
        auto* de = reinterpret_cast<const dirent64*>(s.dents.get() + off);
        off += de->d_reclen;
        const char* nm = de->d_name;
        if (nm[0] == '.' && (nm[1] == '\0' || (nm[1] == '.' && nm[2] == '\0'))) continue;
        size_t len = std::strlen(nm);
        s.entries.push_back(
            {static_cast<uint32_t>(s.names.size()), static_cast<uint16_t>(len), de->d_type});
        s.names.insert(s.names.end(), nm, nm + len + 1);
      }
    }
  }
  if (list_error) {
    LogScanError(list_error);
    st.unreadable_dirs.fetch_add(1, std::memory_order_relaxed);
  }

  const char* names = s.names.data();
  std::sort(s.entries.begin(), s.entries.end(), [names](const Entry& a, const Entry& b) {
    return std::string_view(names + a.name_off, a.name_len) <
           std::string_view(names + b.name_off, b.name_len);
  });

  const uint32_t count = static_cast<uint32_t>(s.entries.size());
  d->flag_ = list_error ? '!' : (count == 0 ? 'e' : ' ');
  if (count > 0) {
    d->children_ = static_cast<fs::Item**>(arena.Allocate(sizeof(fs::Item*) * count));
    d->cap_ = count;
  }

  int64_t total_size = 0;
  s.subdirs.clear();
  for (const Entry& e : s.entries) {
    const char* ename = names + e.name_off;
    std::string_view eview(ename, e.name_len);
    struct stat est {};
    bool have_stat = false;
    unsigned type = e.type;
    auto entry_path = [&] {
      std::string p = s.path;
      Scratch::AppendName(p, eview);
      return p;
    };
    if (type == DT_UNKNOWN) {
      if (::fstatat(dir_fd.get(), ename, &est, AT_SYMLINK_NOFOLLOW) != 0) {
        LogScanError(Error::Sys("lstat", entry_path(), errno));
        d->flag_ = '!';
        continue;
      }
      have_stat = true;
      type = IFTODT(est.st_mode);
    }
    if (type == DT_DIR) {
      if (st.ignore_dir) {
        size_t keep = s.path.size();
        Scratch::AppendName(s.path, eview);
        bool skip = st.ignore_dir(eview, s.path);
        s.path.resize(keep);
        if (skip) continue;
      }
      Dir* c = st.tree->NewDir(eview, d, kFlagNone, 0, arena_id);
      c->depth_ = d->depth_ + 1;
      s.subdirs.push_back(c);
      continue;
    }
    if (!have_stat && ::fstatat(dir_fd.get(), ename, &est, AT_SYMLINK_NOFOLLOW) != 0) {
      LogScanError(Error::Sys("lstat", entry_path(), errno));
      d->flag_ = '!';
      continue;
    }
    if (st.follow_symlinks && S_ISLNK(est.st_mode)) {
      Result<std::optional<struct stat>> target = FollowSymlink(entry_path());
      if (!target.ok()) {
        LogScanError(target.error());
        d->flag_ = '!';
        continue;
      }
      if (target->has_value()) est = **target;
    }
    File* f = st.tree->NewFile(eview, d, InfoOf(est), arena_id);
    d->children_[d->len_++] = f;
    total_size += est.st_size;
  }

  // Hand the subdirectories to the pool; their scans attach them here.
  if (s.subdirs.empty()) {
    st.wait.Done();
  } else {
    d->pending_.store(static_cast<uint32_t>(s.subdirs.size()), std::memory_order_relaxed);
    DirFd* shared = nullptr;
    const bool long_paths = s.path.size() + NAME_MAX + 2 >= PATH_MAX;
    if (long_paths || g_held_fds.load(std::memory_order_relaxed) < FdBudget()) {
      shared = new DirFd{dir_fd.release(), static_cast<uint32_t>(s.subdirs.size())};
      g_held_fds.fetch_add(1, std::memory_order_relaxed);
    }
    for (Dir* c : s.subdirs) s.tasks.push_back({&st, c, shared});
    ScanPool::Get().Push(s.tasks);
  }
  st.SendProgress(d, count, total_size);
  s.Trim();
}

void Scanner::Attach(ParallelAnalyzer::State& st, Dir* d) {
  Dir* parent = static_cast<Dir*>(d->parent_);
  // Appended in the order scans finish; the slot index is claimed first and
  // the count dropped after the write, so the last finisher sees every slot.
  uint32_t i = std::atomic_ref<uint32_t>(parent->len_).fetch_add(1, std::memory_order_relaxed);
  parent->children_[i] = d;
  if (parent->pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) st.wait.Done();
}

// ---- ParallelAnalyzer ----

ParallelAnalyzer::ParallelAnalyzer() : state_(std::make_unique<State>()) { state_->wait.Init(); }

ParallelAnalyzer::~ParallelAnalyzer() {
  if (state_->progress_task.joinable()) state_->progress_task.join();
}

std::unique_ptr<ParallelAnalyzer> CreateAnalyzer() { return std::make_unique<ParallelAnalyzer>(); }

std::shared_ptr<Dir> ParallelAnalyzer::AnalyzeDir(std::string_view path,
                                                  common::ShouldDirBeIgnored ignore,
                                                  bool constant_gc) {
  State& st = *state_;
  if (st.tree != nullptr) fs::Fatal("AnalyzeDir called twice on one analyzer");
  std::optional<MemoryMonitor> monitor;
  int previous_gc = 0;
  if (!constant_gc) {
    previous_gc = SetGCPercent(-1);
    monitor.emplace();
  }
  st.ignore_dir = std::move(ignore);
  st.follow_symlinks = follow_symlinks_;
  st.one_filesystem = one_filesystem_;
  st.stop = stop_;
  ScanPool& pool = ScanPool::Get();
  st.tree = std::make_shared<Tree>(pool.size() + 1);
  st.progress_task = std::thread([&st] { st.RunProgress(); });

  // A trailing slash names the same directory; without trimming it the top
  // would be named after its parent's path.
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  st.raw_path = std::string(path);
  st.child_base = fs::CleanPath(trimmed);
  if (st.child_base == ".") st.child_base.clear();

  Dir* top = st.tree->NewDir(fs::BaseName(trimmed), nullptr, kFlagNone, 0, pool.size());
  Scanner::ScanDir(st, top, pool.size(), nullptr, true);
  top->SetBasePath(fs::DirName(trimmed));
  st.wait.Wait();

  {
    std::lock_guard lock(st.progress_mu);
    st.progress_done = true;
  }
  st.progress_cv.notify_all();
  st.progress_task.join();
  st.done.Broadcast();
  if (monitor) {
    monitor->Stop();  // before the restore, so the monitor cannot undo it
    SetGCPercent(previous_gc);
  }
  return std::shared_ptr<Dir>(st.tree, top);
}

common::CurrentProgress ParallelAnalyzer::GetProgress() const {
  std::lock_guard lock(state_->progress_mu);
  return state_->progress;
}

int64_t ParallelAnalyzer::UnreadableDirs() const {
  return state_->unreadable_dirs.load(std::memory_order_relaxed);
}

namespace testing {
void SetScanHook(std::function<void()> hook) { g_scan_hook = std::move(hook); }
size_t MaxConcurrentScans() { return g_max_active_scans.load(); }
void ResetMaxConcurrentScans() { g_max_active_scans.store(0); }
}  // namespace testing

}  // namespace spacetally::analyze
