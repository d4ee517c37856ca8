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
// that moment. The index is read and changed by the watcher's own thread
// alone, which takes answers and audits in turn; with a stall timeout every
// filesystem call it makes has that deadline (watch/deadline.h), and an
// answer whose update meets a call that does not return is left to a full
// scan instead, as are answers until that call returns. Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "watch/index.h"
#include "watch/listener.h"
#include "watch/mounts.h"

namespace spacetally::watch {

struct WatchOptions {
  IndexOptions index;
  std::chrono::nanoseconds audit_every{0};    // zero: no audits
  std::chrono::nanoseconds stall_timeout{0};  // per filesystem call; zero: for ever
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
  // Sets up the mark on the root's filesystem; fails when fanotify or that
  // mark is refused (the collector then scans as without watch mode). The
  // filesystems mounted below are marked by the first answer.
  [[nodiscard]] static Result<std::unique_ptr<Watcher>> Start(WatchOptions options);
  // Waits for the watcher's thread, and so for a call it is stuck in.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Brings the index up to date and reports every entry one and two levels
  // below the root. The first answer is a full walk. Empty when a filesystem
  // call of the update went past the stall timeout, or one of an earlier
  // update still has not returned: then only a full scan can answer.
  std::optional<ReadCounts> Answer(const ReportFn& report);
  WatchStats stats() const;
  // Tests: stops reading events, so the kernel's queue overflows.
  void HoldEvents(bool hold) { listener_->Hold(hold); }

 private:
  // One reported entry, carried from the watcher's thread to the caller.
  struct Reported {
    int depth;
    std::string path;
    int64_t usage;
  };
  struct Outcome {
    ReadCounts counts;
    std::vector<Reported> entries;
  };

  Watcher(WatchOptions options, std::unique_ptr<Listener> listener);
  // The watcher's thread: answers when asked, audits when due.
  void Run();
  // Told by the stall watchdog that a call of the current update is overdue.
  void Stalled();
  // Told by the listener that the mount table changed.
  void MountsChanged();
  // The steps below run on the watcher's thread only.
  enum class Job { kAnswer, kAudit, kRemount };
  // Does `job` under the stall timeout; an answer's outcome, else null.
  std::shared_ptr<const Outcome> Do(Job job);
  std::shared_ptr<const Outcome> AnswerNow();
  void AuditNow();
  // The lines of mount table `table` at, below or above the root.
  std::string MountsBelowRoot(const std::string& table) const;
  // Reads the mount table and, if what lies below the root changed, marks
  // the filesystems mounted there and forgets those gone.
  void Remount();
  void MarkMounts(const std::string& below, const std::string& table);
  // An audit's update also notes files changed with no event (see
  // Index::TakeUnnamedChanges).
  void Update(ReadCounts& counts, bool audit);
  // Logs the queue overflows since the last such line, a minute apart at most.
  void LogOverflows();
  [[nodiscard]] bool Incremental(const DirtyDirs& dirty, ReadCounts& counts, bool audit);
  struct Dirty;
  // What a parallel read makes: listings (calls that may wait on the disk),
  // or a few calls a directory, mostly answered from the kernel's caches.
  enum class Reads { kListings, kCached };
  // Runs one(i) for each i below n on several threads (this one among
  // them), each under the stall timeout.
  void Parallel(size_t n, const std::function<void(size_t)>& one, Reads reads = Reads::kListings);
  // Finds and reads (without applying) the directories of `keys`: in the
  // first pass by the names events gave, where the index allows it (the
  // others are left for the second), in the second by their listings.
  enum class Pass { kByName, kListed };
  void ReadBatch(std::vector<Dirty>& batch, const std::vector<const DirtyDirs::value_type*>& keys,
                 const OpenRoots& roots, Pass pass);
  // The first pass for one directory, named by `key`.
  void ReadByName(Dirty& d, const std::string& key, const OpenRoots& roots) const;
  // Finds the directory open as d.fd in the index; false when it is not there
  // or cannot be read.
  bool FindOpen(Dirty& d) const;
  // The first pass: applies what the names settle, and returns the
  // directories left to be listed whole.
  std::vector<const DirtyDirs::value_type*> ApplyByName(const DirtyDirs& dirty,
                                                        const OpenRoots& roots, ReadCounts& counts,
                                                        bool audit);
  // The second.
  void ApplyListed(const std::vector<const DirtyDirs::value_type*>& listed, const OpenRoots& roots,
                   ReadCounts& counts, bool audit);
  void FullWalk(ReadCounts& counts);
  // Publishes what stats() reads of the index.
  void PublishIndexStats() REQUIRES(mu_);

  const WatchOptions options_;
  const std::unique_ptr<Listener> listener_;
  std::string root_path_;  // cleaned

  // The watcher's thread's alone.
  std::unique_ptr<Index> index_;             // null until the first answer, and after a stall
  MountWatch mount_changes_;                 // tells an update whether to read the table again
  std::optional<std::string> marked_table_;  // what the marks were made for
  std::string index_table_;                  // what the index was walked with
  std::set<dev_t> watched_;
  std::set<dev_t> unwatched_;
  static constexpr std::chrono::minutes kOverflowLogEvery{1};
  uint64_t overflows_logged_ = 0;  // the listener's count at the last line
  std::optional<std::chrono::steady_clock::time_point> overflow_logged_at_;

  mutable Mutex mu_;
  std::condition_variable_any wake_;
  uint64_t asked_ GUARDED_BY(mu_) = 0;                      // answers asked for
  uint64_t served_ GUARDED_BY(mu_) = 0;                     // the last one answered or given up
  std::shared_ptr<const Outcome> outcome_ GUARDED_BY(mu_);  // of the latest answer
  bool stalled_ GUARDED_BY(mu_) = false;                    // a call of the update is overdue
  bool closing_ GUARDED_BY(mu_) = false;
  bool remount_ GUARDED_BY(mu_) = false;  // the mount table changed since it was read
  WatchStats stats_ GUARDED_BY(mu_);      // but events and overflows: the listener's
  Thread thread_;
};

}  // namespace spacetally::watch
