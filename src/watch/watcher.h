// Watch mode: answers that re-read only what changed since the last one.
//
// The first answer walks the whole tree into an Index (watch/index.h). From
// then on fanotify filesystem marks (watch/listener.h) name the directories
// whose entries changed, and an answer re-reads just those, then reports
// from the index. Wherever events cannot be trusted it walks instead:
//   - a filesystem that refuses a mark is walked again, whole, at every
//     answer;
//   - a lost event (queue overflow), a change in the mount table below the
//     root, or a new multiply-linked inode whose other links no event named
//     make the next answer a full walk;
//   - every `audit_every` a background walk builds a new index, counts the
//     reported entries whose totals differed from the kept one, and replaces
//     it (a file written through a mapping and never closed raises no event,
//     and a filesystem may change allocations behind the writer's back).
//
// Every answer reports exactly what a full scan of the collector reports at
// that moment. Thread-safe: answers and audits take one lock in turn.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/error.h"
#include "watch/index.h"
#include "watch/listener.h"

namespace spacetally::watch {

struct WatchOptions {
  IndexOptions index;
  std::chrono::nanoseconds audit_every{0};  // zero: no audits
};

// What the self-metrics report.
struct WatchStats {
  uint64_t watched_filesystems = 0;
  uint64_t unwatched_filesystems = 0;
  uint64_t events = 0;
  uint64_t overflows = 0;
  uint64_t full_walks = 0;
  uint64_t dirs_reread = 0;  // by the last answer
  uint64_t audits = 0;
  uint64_t audit_mismatches = 0;  // reported entries an audit found different, all audits
  uint64_t index_bytes = 0;
};

class Watcher final {
 public:
  // Sets up the marks; fails when fanotify or a mark on the root's own
  // filesystem is refused (the collector then scans as without watch mode).
  [[nodiscard]] static Result<std::unique_ptr<Watcher>> Start(WatchOptions options);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Brings the index up to date and reports every entry one and two levels
  // below the root. The first answer is a full walk.
  ReadCounts Answer(const ReportFn& report);
  // Walks the whole tree now, as an audit does; returns the reported entries
  // that differed from the kept index.
  uint64_t Audit();
  WatchStats stats() const;
  // Tests: stops reading events, so the kernel's queue overflows.
  void HoldEvents(bool hold) { listener_->Hold(hold); }

 private:
  Watcher(WatchOptions options, std::unique_ptr<Listener> listener);
  // The mount table lines at, below or above the root.
  std::string MountsBelowRoot() const;
  void MarkMounts(const std::string& table);
  void UpdateLocked(ReadCounts& counts);
  [[nodiscard]] bool IncrementalLocked(const DirtyDirs& dirty, ReadCounts& counts);
  struct Dirty;
  // Finds and reads (without applying) the directories of `keys`.
  void ReadBatch(std::vector<Dirty>& batch,
                 const std::vector<const DirtyDirs::value_type*>& keys) const;
  void FullWalkLocked(ReadCounts& counts);
  void RunAudits();

  const WatchOptions options_;
  const std::unique_ptr<Listener> listener_;
  std::string root_path_;  // cleaned

  mutable std::mutex mu_;
  std::unique_ptr<Index> index_;  // guarded by mu_; null until the first answer
  std::string mounts_;            // guarded by mu_; the table the marks were made for
  std::set<dev_t> watched_;       // guarded by mu_
  std::set<dev_t> unwatched_;     // guarded by mu_
  WatchStats stats_;              // guarded by mu_ (events and overflows: the listener's)
  bool closing_ = false;          // guarded by mu_
  std::condition_variable wake_;  // ends the audit thread
  std::thread auditor_;
};

}  // namespace spacetally::watch
