// Where scrapes get their answers when the "scan" section asks for more than
// one fresh scan per scrape: scans shared by every scrape waiting for them,
// answers kept for a while or refreshed in the background, and scans stopped
// once every scraper waiting for them has given up.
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
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/os.h"
#include "base/thread.h"
#include "prom/metric.h"

namespace spacetally::metrics {

using Clock = std::chrono::steady_clock;

// What one scan found, ready to be served any number of times. Immutable
// once built; shared by every scrape answered from it.
struct ScanResult {
  std::vector<std::shared_ptr<const prom::Sample>> samples;
  double duration_seconds = 0;
  int64_t entries = 0;          // entries listed
  int64_t unreadable_dirs = 0;  // directories whose listing failed
  int64_t stalled_dirs = 0;     // of them, for lack of an answer
  Clock::time_point ended;
  // False when the scanned root itself could not be listed, or a directory
  // could not be opened for lack of descriptors: such a result never takes
  // the place of a complete one.
  bool complete = true;
  // Directories left out for lack of descriptors: the numbers are not exact,
  // and no scrape is answered from this result.
  int64_t short_of_fds = 0;
  // Why no scan ran (a thread could not be started); such a result holds
  // nothing and its scrapes are refused.
  std::string not_started;
};

struct ScanPolicy {
  bool share_inflight = false;
  Clock::duration cache_for{};      // zero: answers are not reused by age
  Clock::duration refresh_every{};  // zero: no background scans
  // Scans started for scrapes that may run at once; beyond, AnswerAsync
  // refuses. Zero: no limit (Answer's callers bound them with their threads).
  size_t max_scans = 0;
};

struct ScanCounts {
  uint64_t started = 0;
  uint64_t completed = 0;  // produced a complete result
  uint64_t failed = 0;     // stopped, or the root could not be listed
  bool last_ok = true;     // whether the latest scan to finish completed
};

// Thread-safe. Owns every thread it starts (through `os`); the destructor
// stops the scans still running and joins them. Must outlive every Answer
// call. A thread that cannot start refuses the scrapes that needed it and
// nothing else: the next scrape tries again.
class ScanScheduler final {
 public:
  // Runs one scan; returns null when it was stopped through `stop`.
  using ScanFunc = std::function<std::shared_ptr<const ScanResult>(const std::atomic<bool>& stop)>;

  ScanScheduler(ScanPolicy policy, ScanFunc scan, Os& os = RealOs());
  ~ScanScheduler();
  ScanScheduler(const ScanScheduler&) = delete;
  ScanScheduler& operator=(const ScanScheduler&) = delete;

  // Starts the background scans when the policy asks for them; the first
  // begins at once. When their thread cannot start, scrapes run scans of
  // their own instead, and the error says why.
  [[nodiscard]] Error Start();

  // The answer for one scrape: a kept result young enough, the result of the
  // scan in progress when sharing (or of the background scan while there is
  // no answer yet), or the result of a new scan. Waits for it until
  // `deadline`; null when the deadline passed first, and the scan is then
  // stopped if no other scrape waits for it and it is not a background scan.
  std::shared_ptr<const ScanResult> Answer(std::optional<Clock::time_point> deadline);

  // What AnswerAsync hands its callback: the answer, or why there is none.
  struct Outcome {
    std::shared_ptr<const ScanResult> result;  // null when refused or given up
    // Set when no scan could be started for this scrape: "busy" (max_scans
    // are running) or "thread_refused" (the kernel refused the thread).
    std::string_view refused;
    std::string reason;  // the text of a refusal
  };
  // The same answer as Answer, delivered to `done` instead of waited for, so
  // that the scrape holds no thread meanwhile. `done` runs once, at once on
  // the calling thread when the answer is there already, otherwise on the
  // scan's thread or the deadline watcher's, and must not block.
  void AnswerAsync(std::optional<Clock::time_point> deadline, std::function<void(Outcome)> done);

  ScanCounts counts() const;
  // Scrapes waiting for a scan right now.
  size_t waiting() const;

 private:
  struct Flight;
  struct Waiter;
  using Calls = std::vector<std::pair<std::function<void(Outcome)>, Outcome>>;

  struct FlightState;
  // What a flight shares with the scrapes that wait for it: reached only
  // through here, under mu_.
  FlightState& StateOf(Flight& f) REQUIRES(mu_);
  const FlightState& StateOf(const Flight& f) const REQUIRES(mu_);

  // The kept answer still young enough at `now` (the Os's clock, which the
  // results' end times are read from too).
  std::shared_ptr<const ScanResult> KeptLocked(Clock::time_point now) const REQUIRES(mu_);
  // A new scan on a thread of its own, or null with `error` set.
  std::shared_ptr<Flight> LaunchLocked(Error& error) REQUIRES(mu_);
  // A background flight, counted and listed as running.
  std::shared_ptr<Flight> BackgroundLocked() REQUIRES(mu_);
  // The scan in flight a scrape may join, or a new one (null with `error`
  // set when no thread can be started).
  std::shared_ptr<Flight> JoinOrLaunchLocked(Error& error) REQUIRES(mu_);
  // Waits as one scrape for `f` until `deadline`: its answer (null when the
  // deadline passed or the scheduler closes), or nothing when `f` was
  // stopped before this scrape joined it and another must be found.
  std::optional<std::shared_ptr<const ScanResult>> WaitLocked(
      MutexLock& lk, const std::shared_ptr<Flight>& f, std::optional<Clock::time_point> deadline)
      REQUIRES(mu_);
  // The answer a waiter of the ended flight `f` gets.
  std::shared_ptr<const ScanResult> AnswerOfLocked(const Flight& f) const REQUIRES(mu_);
  void FinishLocked(const std::shared_ptr<Flight>& f, std::shared_ptr<const ScanResult> result,
                    Calls& calls) REQUIRES(mu_);
  // One waiter of `f` stops waiting; its scan is stopped when it was the last.
  void LeaveLocked(Flight& f) REQUIRES(mu_);
  // Starts a scan for an asynchronous scrape, or says why none can start.
  std::shared_ptr<Flight> LaunchForLocked(Outcome& refusal) REQUIRES(mu_);
  // Starts the deadline watcher if it is not running yet.
  void WatchLocked() REQUIRES(mu_);
  void Refresh(std::shared_ptr<Flight> first) EXCLUDES(mu_);
  // Gives up on asynchronous waiters whose deadline has passed.
  void WatchDeadlines() EXCLUDES(mu_);
  // Gives up on the waiters of `f` whose deadline has passed, into `calls`;
  // moves `next` to the earliest deadline still ahead.
  void ExpireLocked(Flight& f, Clock::time_point now, std::optional<Clock::time_point>& next,
                    Calls& calls) REQUIRES(mu_);

  // Constant after construction.
  const ScanPolicy policy_;
  const ScanFunc scan_;
  Os& os_;

  mutable Mutex mu_;
  std::condition_variable_any ended_;                 // a scan finished, or closing_
  std::condition_variable_any refresh_;               // wakes the background task early
  std::shared_ptr<Flight> joinable_ GUARDED_BY(mu_);  // the scan new scrapes join
  std::vector<std::shared_ptr<Flight>> running_ GUARDED_BY(mu_);
  std::shared_ptr<const ScanResult> kept_ GUARDED_BY(mu_);  // latest complete result
  ScanCounts counts_ GUARDED_BY(mu_);
  size_t waiting_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;
  std::vector<Thread> threads_ GUARDED_BY(mu_);            // one per scrape-started scan
  std::vector<std::thread::id> finished_ GUARDED_BY(mu_);  // threads_ ready to join
  Thread refresher_ GUARDED_BY(mu_);
  // Started with the first waiter that has a deadline.
  Thread deadline_watcher_ GUARDED_BY(mu_);
  std::condition_variable_any deadline_changed_;
};

}  // namespace spacetally::metrics
