// The parallel analyzer: scans a directory tree concurrently into the item
// tree of analyze/item.h.
//
// How the disk usage collector drives it, once per scrape:
//
//   auto analyzer = analyze::CreateAnalyzer();
//   analyzer->SetFollowSymlinks(false);
//   std::shared_ptr<analyze::Dir> top = analyzer->AnalyzeDir("/", ignore, false);
//   fs::HardLinkedItems links;           // fresh for every aggregation
//   top->UpdateStats(links);
//   for (analyze::Node* child : top->children()) ...  // path(), usage(), AsDir()
//
// `top` owns the whole tree: dropping the last copy releases every node at
// once (no recursion, memory goes back to the kernel).
//
// Every subdirectory is scanned by a task of its own. Tasks wait in one
// process-wide queue and run on a process-wide pool of ScanSlots() threads
// (3 x the processors this process may use), so at most that many
// subdirectory scans run at once across all analyses; a waiting task costs a
// queue entry, not a thread. Directories are opened relative to their
// parent's descriptor (or walked to from an ancestor's), so trees deeper than
// PATH_MAX are scanned whole; the descriptors kept open for that come from one
// process-wide budget below RLIMIT_NOFILE, whatever the shape of the trees.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analyze/item.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/os.h"
#include "common/common.h"

namespace spacetally::analyze {

// Counts directories whose subdirectories are not all attached yet. Unlike an
// ordinary wait group it accepts Add at any time and never treats a negative
// count as an error; only Done bringing the count to exactly zero opens the
// gate, and an open gate is kept until one Wait passes it. Thread-safe.
class WaitGroup final {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Closes the gate.
  void Init();
  void Add(int64_t n);
  void Done();
  // Returns at once when the count is 0 or less; otherwise waits for the
  // gate, passes it and closes it behind itself.
  void Wait();

 private:
  Mutex access_;
  std::condition_variable_any cv_;
  bool open_ GUARDED_BY(access_) = false;
  int64_t value_ GUARDED_BY(access_) = 0;
};

// The number of processors this process may use (its CPU affinity), read
// once. At least 1.
size_t UsableProcessors();
// The process-wide bound on concurrent subdirectory scans: 3 x UsableProcessors().
size_t ScanSlots();
// How many directory descriptors all analyses together may keep open for
// their pending subdirectories (from RLIMIT_NOFILE, read once), and how many
// they keep right now.
size_t HeldFdLimit();
size_t HeldFds();
// Filesystems remembered as stalled now, and the scan threads given up whose
// call has not returned yet, across all analyses (see SetStallTimeout).
size_t StalledFilesystems();
size_t StuckScanThreads();
// Descriptors all analyses together may have open at once: those held for
// pending subdirectories and those scans open while they run. Whatever else
// the process opens (connections) must stay below RLIMIT_NOFILE less this.
size_t ScanFdLimit();
// Scans worth running side by side for scrapes: each takes a share of the
// same scan slots, so beyond two per usable processor (at least four) more
// only slow every one down.
size_t ScrapeScans();

// A pool of scan threads (see ScanSlots). Analyses share the process's own
// unless their options name another; a test builds one over an Os of its
// own to make thread starts fail. Destroy it only once its analyses ended.
class ScanPool;
[[nodiscard]] std::shared_ptr<ScanPool> NewScanPool(Os& os, size_t slots);

// What an analysis keeps; the defaults build the whole tree.
struct AnalyzerOptions {
  // Every filesystem call and thread start of the analysis goes through it;
  // null: the kernel (RealOs()).
  Os* os = nullptr;
  // The threads that scan subdirectories; null: the process's own pool.
  std::shared_ptr<ScanPool> pool;
  // Keep items only down to this many levels below the analysed directory
  // (its entries are level 1). A directory at this level keeps no children:
  // everything below it is folded into its totals as soon as its subtree is
  // complete and the nodes are freed, so memory follows the directories in
  // flight, not the size of the tree. After Dir::UpdateStats every kept item
  // carries exactly the totals, time and flags the full tree would give it,
  // each multiply-linked inode counted once (see Folded in analyze/item.h).
  std::optional<uint32_t> keep_depth;
  // Where items are kept deeper than keep_depth: below `path` (a full path
  // as the analysis composes it), down to `depth` levels below the analysed
  // directory. The directories on the way to `path` keep their children as
  // nodes too; their other subdirectories fold at their own level. Used
  // only with keep_depth.
  struct KeepDeeper {
    std::string path;
    uint32_t depth;
  };
  std::vector<KeepDeeper> keep_deeper;
  // Entries whose name matches one of these shell patterns (fnmatch, a
  // leading dot matched only by a dot) are left out as if they were absent.
  std::vector<std::string> exclude_patterns;
  // A subdirectory holding an entry with one of these names is left out
  // with everything in it, as if it were absent. The analysed directory
  // itself is never left out.
  std::vector<std::string> exclude_if_present;
  // Whether every item records its owner's uid (see OwnerUsage in
  // analyze/item.h). Off: items carry kNoOwner.
  bool record_owners = false;
  // Whether directories on another filesystem than the analysed directory's
  // are kept as empty directories instead of being entered, as `du -x` does.
  bool one_filesystem = false;
  // The deadline of each filesystem call (open, list, status) of a
  // subdirectory scan: a directory whose call has not returned by then is
  // reported unreadable ("!") and the analysis goes on without it; its thread
  // is left to the kernel and replaced, and the directory is remembered as
  // stalled, so later analyses report it unreadable at once until a call on
  // its filesystem returns (see analyze/stall_watchdog.h). Zero waits for
  // every call.
  std::chrono::nanoseconds stall_timeout{0};
  // A flag read before each directory is listed: once it is true, nothing
  // more is listed and AnalyzeDir soon returns an incomplete tree. It must
  // outlive AnalyzeDir; null means never stop.
  const std::atomic<bool>* stop = nullptr;
  // Called at the start of every subdirectory scan, on the scan thread with
  // its slot held; it may block (holding the slot). Empty in the service; a
  // test watches or slows the scans with it.
  std::function<void()> on_scan;
};

// One analysis, with the options it was created with. Create with
// CreateAnalyzer(); call AnalyzeDir once. Not thread-safe itself (one
// caller), though the analysis runs on many threads.
class ParallelAnalyzer final {
 public:
  explicit ParallelAnalyzer(AnalyzerOptions options = {});
  ~ParallelAnalyzer();
  ParallelAnalyzer(const ParallelAnalyzer&) = delete;
  ParallelAnalyzer& operator=(const ParallelAnalyzer&) = delete;

  // Whether symbolic links to non-directories are replaced by their targets'
  // status. Off at creation.
  void SetFollowSymlinks(bool follow) { follow_symlinks_ = follow; }

  // Scans `path` and returns its directory once the whole tree is built,
  // without totals (see Dir::UpdateStats). `ignore` is asked for every
  // subdirectory met (may be empty). With `constant_gc` false the memory
  // pressure control runs beside the scan. Problems met in the tree never
  // fail it: they are logged at info level and flagged on the directories
  // concerned. It fails only when it cannot start: no scan thread (or, with
  // a stall timeout, no watchdog thread) could be started ("start scan
  // thread: resource temporarily unavailable"); nothing of the process is
  // changed then. A second call on the same analyzer is a programming error.
  [[nodiscard]] Result<std::shared_ptr<Dir>> AnalyzeDir(std::string_view path,
                                                        common::ShouldDirBeIgnored ignore,
                                                        bool constant_gc);

  // The cumulative progress; complete once AnalyzeDir has returned.
  common::CurrentProgress GetProgress() const;
  // Directories whose listing failed; complete once AnalyzeDir has returned.
  int64_t UnreadableDirs() const;
  // Of them, those reported unreadable for lack of an answer.
  int64_t StalledDirs() const;
  // Of those, the directories that could not be opened because the process
  // or the system stayed out of descriptors: the totals are then short.
  int64_t ShortOfFds() const;

  struct State;  // shared with the scan tasks

 private:
  bool follow_symlinks_ = false;
  const AnalyzerOptions options_;
  std::unique_ptr<State> state_;
};

[[nodiscard]] std::unique_ptr<ParallelAnalyzer> CreateAnalyzer(AnalyzerOptions options = {});

// Starts the process's scan threads and the stall watchdog's thread, as the
// service's set-up does, so that no scrape starts them. Both live until the
// process exits: a thread given up in a filesystem call that never returns
// may come back into them at any time, and analyses may still run on other
// threads while the process exits. A thread that cannot start now is tried
// again by the first analysis that needs it; the error says which.
[[nodiscard]] Error StartScanThreads();

}  // namespace spacetally::analyze
