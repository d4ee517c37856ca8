// Deadlines for the filesystem calls of scans, and the filesystems that
// missed one.
//
// A network or FUSE filesystem whose server has gone away blocks every call
// into it in the kernel, for minutes or for ever, and such a call cannot be
// interrupted from user space. So a scan thread never waits for one: each of
// its blocking calls (open, list, status) runs under its StallWatch, and when
// one has not returned after the analysis's deadline the watchdog gives the
// thread up. Its directory is handed on (reported unreadable, the analysis
// goes on without it), the pool gets a new thread in its place, and the stuck
// thread, whenever its call returns, finds out it was given up and leaves
// without touching the work it had. The directory is remembered under its
// filesystem (by device): later scans report it and what lies below it
// unreadable at once instead of sending more threads in, until a given-up
// call on that filesystem returns, which proves it answers again, or the
// directory is no longer on it (unmounted, or mounted over). The rest of
// the filesystem is still read, so a call that was only slow costs its own
// directory, never the answer; a filesystem that never answers costs the
// process the threads that met it before the first deadline, not a thread
// per scrape.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/os.h"
#include "base/thread.h"

namespace spacetally::analyze {

using StallClock = std::chrono::steady_clock;

// How long a given-up call waited, as its log line says it: the design's
// duration form, rounded to tenths of a second ("10.1s").
std::string FormatWaited(StallClock::duration waited);

// The deadline of one scan thread's blocking calls. Created by the thread it
// watches and shared with the watchdog (shared_ptr), so a thread that was
// given up keeps it while it is stuck in the kernel. Run, SetTimeout and
// given_up are for the watched thread only; the handlers run on the watchdog
// thread.
class StallWatch final {
 public:
  struct Handlers {
    // The full path of the directory the thread works on. Called once the
    // thread has been given up, before give_up.
    std::function<std::string()> path;
    // Hands the thread's work on after `waited` without an answer. Called
    // once; the thread, if its call ever returns, touches none of that work.
    std::function<void(std::string_view path, StallClock::duration waited)> give_up;
  };

  explicit StallWatch(Handlers handlers) : handlers_(std::move(handlers)) {}
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // The deadline of the calls that follow; zero: they are not watched.
  void SetTimeout(StallClock::duration timeout) {
    timeout_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count(),
                      std::memory_order_relaxed);
  }

  // Runs one call that may block in the kernel and returns its result, with
  // errno as the call left it. Afterwards check given_up().
  template <typename Call>
  auto Run(Call&& call) {
    Begin();
    auto result = call();
    const int saved = errno;
    End();
    errno = saved;
    return result;
  }

  // True once the watchdog has given this thread up: its work belongs to
  // others now, and the thread must only release what it owns itself.
  bool given_up() const { return given_up_; }

 private:
  friend class StallWatchdog;

  // The word holds the number of the call (from 1) above two flags.
  static constexpr uint64_t kBusy = 1;
  static constexpr uint64_t kGivenUp = 2;

  void Begin() { word_.store((++calls_ << 2) | kBusy, std::memory_order_release); }
  void End();

  const Handlers handlers_;
  std::atomic<uint64_t> word_{0};
  std::atomic<int64_t> timeout_ns_{0};
  uint64_t calls_ = 0;     // the watched thread's only
  bool given_up_ = false;  // the watched thread's only
  // Held by the watchdog while it gives the thread up, so that a call
  // returning meanwhile waits until its work has been handed on.
  Mutex settle_;
  uint64_t stall_id_ GUARDED_BY(settle_) = 0;  // the stalled filesystem it met
  // The watchdog's own view (its thread only): the busy word last seen and
  // since when.
  uint64_t seen_word_ = 0;
  StallClock::time_point seen_at_;
};

// Process-wide: the thread that checks the deadlines, and the filesystems
// remembered as stalled. Thread-safe; never destroyed (given-up threads may
// still return into it while the process exits).
class StallWatchdog final {
 public:
  static StallWatchdog& Get();

  // Watches `watch` until its thread is given up or Unwatch is called.
  void Watch(std::shared_ptr<StallWatch> watch);
  void Unwatch(const StallWatch* watch);

  // Analyses with a deadline in progress: the watchdog only wakes while
  // there are some, a few times per deadline. The first start also starts
  // the watchdog's thread through `os`; when that fails nothing is
  // registered and the analysis must not run with a deadline nobody keeps.
  [[nodiscard]] Error AnalysisStarted(Os& os, StallClock::duration timeout);
  // Starts the thread now (the service's set-up does), so that no scrape
  // has to; nothing when it runs already.
  [[nodiscard]] Error Start(Os& os);
  void AnalysisEnded(StallClock::duration timeout);

  // Whether `path` (absolute) is, or lies below, a directory whose call did
  // not return, on a filesystem that has not answered since and is still
  // mounted there. Cheap while no filesystem is stalled.
  bool Stalled(std::string_view path) const;
  // Filesystems remembered as stalled now.
  size_t StalledFilesystems() const;
  // Threads given up whose call has not returned yet.
  size_t StuckThreads() const;

 private:
  // A filesystem with calls that did not return: its device (0 when the
  // mount table could not say) and the directories those calls were made
  // in. Only those directories and what lies below them are skipped.
  struct Stall {
    uint64_t id;
    dev_t dev;
    std::vector<std::string> dirs;
  };

  StallWatchdog();
  void Run();
  Error StartLocked(Os& os) REQUIRES(mu_);
  // The watches overdue at `now`.
  std::vector<std::shared_ptr<StallWatch>> OverdueLocked(StallClock::time_point now) REQUIRES(mu_);
  void GiveUp(StallWatch& watch, StallClock::time_point now) EXCLUDES(mu_);
  // Remembers the filesystem of `path` as stalled; returns its stall's id.
  uint64_t MarkStalled(const std::string& path);
  // A given-up call of the stall `id` returned: the filesystem answers.
  void Returned(uint64_t id);
  friend class StallWatch;

  mutable Mutex mu_;
  std::condition_variable_any wake_;
  std::vector<std::shared_ptr<StallWatch>> watches_ GUARDED_BY(mu_);
  std::multiset<StallClock::duration> timeouts_ GUARDED_BY(mu_);  // analyses in progress

  mutable Mutex stalls_mu_;
  std::vector<Stall> stalls_ GUARDED_BY(stalls_mu_);
  uint64_t next_stall_id_ GUARDED_BY(stalls_mu_) = 1;
  std::atomic<size_t> stall_count_{0};
  std::atomic<size_t> stuck_{0};

  Thread thread_ GUARDED_BY(mu_);  // started by the first analysis; never stopped
};

}  // namespace spacetally::analyze
