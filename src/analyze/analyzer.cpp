/*
 * Runs one analysis of a directory tree: the caller's thread scans the top directory, pool threads
 * scan the subdirectories, and a wait group holds the caller until they finish. AnalyzeDir copies
 * the options into the shared State before scanning starts, since the scans read them from there.
 * A progress thread gathers counts meanwhile and is joined before the result is returned. The pool
 * and, with a stall timeout, the watchdog are told of each analysis's start and end, and those
 * calls must stay paired. An analyzer serves a single analysis.
 */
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

#include "analyze/analysis_state.h"
#include "analyze/memory.h"
#include "analyze/scan_pool.h"
#include "analyze/scanner.h"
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

// Returns at once when nothing is outstanding, as for a top directory without subdirectory scans;
// otherwise it sleeps until Done opens the gate, then closes it again.
void WaitGroup::Wait() {
  MutexLock lock(access_);
  if (value_ <= 0) return;
  cv_.wait(lock, [this]() REQUIRES(access_) { return open_; });
  open_ = false;
}

// ---- Processors and slots ----

size_t UsableProcessors() {
  // Worked out once, on the first call, from the calling thread's affinity mask, so a process
  // restricted to 4 of 64 processors gets 4. The mask buffer starts at 1024 processors and doubles
  // while the kernel finds it too small.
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
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    return static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency()));
  }();
  return kCount;
}

size_t ScanSlots() { return 3 * UsableProcessors(); }
// With one processor this gives 4, the floor; with 4 processors it gives 8, beside 12 scan slots.
size_t ScrapeScans() { return std::max<size_t>(4, 2 * UsableProcessors()); }

namespace {

std::atomic<uint64_t> g_next_analysis_id{1};

}  // namespace

uint64_t NextAnalysisId() { return g_next_analysis_id.fetch_add(1); }

// ---- ParallelAnalyzer ----

ParallelAnalyzer::ParallelAnalyzer(AnalyzerOptions options)
    : options_(std::move(options)), state_(std::make_unique<State>()) {
  state_->wait.Init();
}

ParallelAnalyzer::~ParallelAnalyzer() = default;

std::unique_ptr<ParallelAnalyzer> CreateAnalyzer(AnalyzerOptions options) {
  return std::make_unique<ParallelAnalyzer>(std::move(options));
}

// The watchdog goes first; if it fails to start, the pool's threads are not started and its error
// is returned.
Error StartScanThreads() {
  if (Error e = StallWatchdog::Get().Start(RealOs())) return e;
  return ScanPool::Default().StartThreads();
}

std::shared_ptr<ScanPool> NewScanPool(Os& os, size_t slots) {
  return std::make_shared<ScanPool>(os, slots);
}

Result<std::shared_ptr<Dir>> ParallelAnalyzer::AnalyzeDir(std::string_view path,
                                                          common::ShouldDirBeIgnored ignore,
                                                          bool constant_gc) {
  State& st = *state_;
  // The tree is set only after the threads have started, so a call that returned an error earlier
  // can be repeated on the same analyzer.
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
    // Takes back the watchdog's registration, with the same timeout it was made with, since this
    // analysis will not reach its normal end.
    if (watched) StallWatchdog::Get().AnalysisEnded(st.stall_timeout);
    return e;
  }
  ScanPool& pool = *st.pool;
  std::optional<MemoryMonitor> monitor;
  int previous_gc = 0;
  if (!constant_gc) {
    // The old setting is kept for the restore at the end of the analysis.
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
  // One more than the pool's size: the extra index, pool.size(), belongs to the caller's thread,
  // which scans the top. With 12 slots that is index 12 of 13.
  st.tree = std::make_shared<Tree>(pool.size() + 1);
  // The thread holds a reference to the state, so it must be joined before this method returns.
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
  // An empty base keeps "." out of the paths composed for subdirectories.
  if (st.child_base == ".") st.child_base.clear();

  Dir* top = st.tree->NewDir(BaseName(trimmed), nullptr, kFlagNone, 0, pool.size());
  (void)Scanner::ScanDir(st, top, pool.size(), nullptr, true, top_watch);
  Scanner::Scanned(st, top);
  top->SetBasePath(DirName(trimmed));
  st.wait.Wait();

  {
    // Set under the lock so that the progress thread cannot miss it between testing the flag and
    // going to sleep.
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
  // Comes after the last progress pass, so whoever is woken finds the final figures.
  st.done.Broadcast();
  if (monitor) {
    monitor->Stop();  // before the restore, so the monitor cannot undo it
    SetGCPercent(previous_gc);
  }
  // Points at the top directory but shares ownership of the whole tree, so every node lives as
  // long as the caller keeps this pointer, even after the analyzer is gone.
  return std::shared_ptr<Dir>(st.tree, top);
}

// Returns a copy taken under the lock. During the analysis it can trail the scans by about 100 ms,
// and the current item name is filled in only at the end.
common::CurrentProgress ParallelAnalyzer::GetProgress() const {
  MutexLock lock(state_->progress_mu);
  return state_->progress;
}

// Can be read while scans run, and is then a partial count; it includes the directories
// StalledDirs counts.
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

}  // namespace spacetally::analyze
