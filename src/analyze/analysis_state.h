// What one analysis shares with the threads that scan for it, inside the
// analyzer: written by AnalyzeDir before the first subdirectory scan starts,
// read by every scan; the counts and progress are atomics or under their
// locks.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analyze/analyzer.h"
#include "analyze/item.h"
#include "analyze/stall_watchdog.h"
#include "base/mutex.h"
#include "base/os.h"
#include "base/thread.h"
#include "common/common.h"

namespace spacetally::analyze {

// Numbers analyses in the order they start (the pool serves the oldest first).
uint64_t NextAnalysisId();

struct ParallelAnalyzer::State {
  uint64_t id = NextAnalysisId();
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

}  // namespace spacetally::analyze
