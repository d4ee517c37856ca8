// The scan threads, inside the analyzer: a pool of slots that runs the
// subdirectory tasks of every analysis using it (see ScanPool below).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <memory_resource>
#include <vector>

#include "analyze/analysis_state.h"
#include "analyze/descriptors.h"
#include "analyze/item.h"
#include "analyze/memory.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/os.h"
#include "base/thread.h"

namespace spacetally::analyze {

// One kept directory, or all the subdirectories of a folding directory: they
// are taken one at a time, and the task leaves the queue with the last.
struct Task {
  ParallelAnalyzer::State* state;
  Dir* dir;            // or nullptr
  QueuedDirs* queued;  // or nullptr
  DirFd* anchor;       // the parent's descriptor, or the nearest ancestor's that is held
};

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
  ScanPool(Os& os, size_t n);
  ~ScanPool();
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;

  // The process's own pool: ScanSlots() threads started through RealOs().
  static ScanPool& Default();

  // Slots, whether or not each has a thread.
  size_t size() const;

  // Queues the tasks of one analysis (all of the same) and wakes as many idle
  // threads as they can keep busy; leaves `tasks` empty.
  void Push(std::pmr::vector<Task>& tasks);

  // Analyses register while they run; when the last one ends every scan
  // thread releases its scratch, so the idle process keeps nothing sized by
  // the largest tree it met. Starts the threads of slots that have none;
  // fails, registering nothing, only when no slot has a thread.
  [[nodiscard]] Error AnalysisStarted() EXCLUDES(mu_);
  // Starts the threads of slots that have none; fails only when no slot has
  // a thread. The service calls it at set-up, so no scrape starts them.
  [[nodiscard]] Error StartThreads() EXCLUDES(mu_);
  void AnalysisEnded();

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

  void Run(size_t id);

  // The watch of slot `id`'s thread. When the watchdog gives the thread up,
  // the slot gets a new thread at once, so a stuck thread never costs other
  // scans their parallelism, and the directory is ended as unreadable.
  std::shared_ptr<StallWatch> NewWatch(size_t id, const std::shared_ptr<Work>& work);

  // Gives slot `id` a new thread in place of one stuck in the kernel.
  void Replace(size_t id) EXCLUDES(mu_);

  // Whether the calling thread is still slot `id`'s (not replaced); a
  // replaced thread that asks is leaving, and is counted out.
  bool StillServes(size_t id) EXCLUDES(mu_);

  // Waits for a task and takes it from the oldest analysis's queue; `index`
  // is the subdirectory to scan when it is a folding directory's. False
  // once the pool is being destroyed.
  bool Take(uint64_t& trimmed, uint32_t& index, Task& out) EXCLUDES(mu_);

  // Returns, with mu_ held, once a queue is waiting or the pool stops; in between, trims
  // once for each time no analysis was left running (letting go of mu_
  // meanwhile).
  void WaitForQueue(uint64_t& trimmed) REQUIRES(mu_);
  // See StartThreads; logs the slots left without a thread.
  Error StartThreadsLocked() REQUIRES(mu_);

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
  // Threads given up and replaced that have not left yet (see ~ScanPool).
  size_t given_up_running_ GUARDED_BY(mu_) = 0;
  // One per slot (see Replace); not joinable where no thread could start.
  std::vector<Thread> threads_ GUARDED_BY(mu_);
};

}  // namespace spacetally::analyze
