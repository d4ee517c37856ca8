#include "metrics/scans.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "http/refusals.h"
#include "logger/logger.h"

namespace spacetally::metrics {

// A scrape waiting through AnswerAsync.
struct ScanScheduler::Waiter {
  std::function<void(Outcome)> done;
  std::optional<Clock::time_point> deadline;
};

// Under the scheduler's mu_, through StateOf.
struct ScanScheduler::FlightState {
  bool background = false;
  size_t waiters = 0;  // async ones too
  std::vector<Waiter> async;
  bool done = false;
  std::shared_ptr<const ScanResult> result;  // null when stopped
};

struct ScanScheduler::Flight {
  std::atomic<bool> stop{false};

 private:
  friend class ScanScheduler;
  FlightState state_;
};

ScanScheduler::FlightState& ScanScheduler::StateOf(Flight& f) { return f.state_; }
const ScanScheduler::FlightState& ScanScheduler::StateOf(const Flight& f) const { return f.state_; }

namespace {

// Runs the callbacks a change of state owes, once the lock is released: they
// hand the scrape on to the server, which takes locks of its own.
void Deliver(
    std::vector<std::pair<std::function<void(ScanScheduler::Outcome)>, ScanScheduler::Outcome>>&
        calls) {
  for (auto& [done, outcome] : calls) done(std::move(outcome));
  calls.clear();
}

}  // namespace

ScanScheduler::ScanScheduler(ScanPolicy policy, ScanFunc scan, Os& os)
    : policy_(policy), scan_(std::move(scan)), os_(os) {}

ScanScheduler::~ScanScheduler() {
  std::vector<Thread> threads;
  {
    MutexLock lk(mu_);
    closing_ = true;
    for (const auto& f : running_) f->stop.store(true);
    threads = std::move(threads_);
    // Joined outside the lock, which they take to end.
    if (deadline_watcher_.joinable()) threads.push_back(std::move(deadline_watcher_));
    if (refresher_.joinable()) threads.push_back(std::move(refresher_));
  }
  ended_.notify_all();
  refresh_.notify_all();
  deadline_changed_.notify_all();
  for (Thread& t : threads) t.Join();
}

Error ScanScheduler::Start() {
  if (policy_.refresh_every <= Clock::duration::zero()) return {};
  MutexLock lk(mu_);
  // Registered before the task runs, so a scrape arriving at once waits for
  // this scan instead of starting its own.
  std::shared_ptr<Flight> first = BackgroundLocked();
  joinable_ = first;
  Result<Thread> started =
      os_.StartThread("background scan thread", [this, first] { Refresh(first); });
  if (!started.ok()) {
    // Nobody would ever end the flight scrapes are told to wait for.
    std::erase(running_, first);
    joinable_ = nullptr;
    --counts_.started;
    return started.error();
  }
  refresher_ = std::move(*started);
  return {};
}

void ScanScheduler::Refresh(std::shared_ptr<Flight> flight) {
  for (;;) {
    const Clock::time_point began = Clock::now();
    std::shared_ptr<const ScanResult> result = scan_(flight->stop);
    Calls calls;
    MutexLock lk(mu_);
    FinishLocked(flight, std::move(result), calls);
    lk.unlock();
    Deliver(calls);
    lk.lock();
    // Start to start, never overlapping: a scan longer than the period is
    // followed by the next one at once.
    if (refresh_.wait_until(lk, began + policy_.refresh_every,
                            [this]() REQUIRES(mu_) { return closing_; })) {
      return;
    }
    flight = BackgroundLocked();
    if (joinable_ == nullptr) joinable_ = flight;
  }
}

std::shared_ptr<ScanScheduler::Flight> ScanScheduler::BackgroundLocked() {
  auto flight = std::make_shared<Flight>();
  StateOf(*flight).background = true;
  ++counts_.started;
  running_.push_back(flight);
  return flight;
}

std::shared_ptr<const ScanResult> ScanScheduler::KeptLocked(Clock::time_point now) const {
  const bool keeping = policy_.cache_for > Clock::duration::zero() ||
                       policy_.refresh_every > Clock::duration::zero();
  if (!keeping || kept_ == nullptr) return nullptr;
  // With background scans alone any kept answer serves: its age is reported.
  if (policy_.cache_for > Clock::duration::zero() && now - kept_->ended > policy_.cache_for) {
    return nullptr;
  }
  return kept_;
}

std::shared_ptr<ScanScheduler::Flight> ScanScheduler::LaunchLocked(Error& error) {
  // Threads of scans that have ended are joined here rather than detached,
  // so none outlives the scheduler.
  for (std::thread::id id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [id](const Thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      it->Join();
      threads_.erase(it);
    }
  }
  finished_.clear();

  auto f = std::make_shared<Flight>();
  // First, as it may fail; the thread cannot finish before the lock is
  // released.
  Result<Thread> started = os_.StartThread("scheduled scan thread", [this, f] {
    std::shared_ptr<const ScanResult> result = scan_(f->stop);
    Calls calls;
    {
      MutexLock lk(mu_);
      FinishLocked(f, std::move(result), calls);
      finished_.push_back(std::this_thread::get_id());
    }
    Deliver(calls);
  });
  if (!started.ok()) {
    error = started.error();
    logger::Warnf("{}", error.message());
    return nullptr;
  }
  threads_.push_back(std::move(*started));
  ++counts_.started;
  running_.push_back(f);
  if (policy_.share_inflight) joinable_ = f;
  return f;
}

std::shared_ptr<const ScanResult> ScanScheduler::AnswerOfLocked(const Flight& f) const {
  const FlightState& st = StateOf(f);
  // A scan that could not list the root leaves the kept answer in place.
  if (st.result != nullptr && !st.result->complete && kept_ != nullptr &&
      (policy_.cache_for > Clock::duration::zero() ||
       policy_.refresh_every > Clock::duration::zero())) {
    return kept_;
  }
  return st.result;
}

void ScanScheduler::LeaveLocked(Flight& f) {
  FlightState& st = StateOf(f);
  --st.waiters;
  if (st.waiters == 0 && !st.background && !f.stop.load()) {
    f.stop.store(true);
    if (joinable_.get() == &f) joinable_ = nullptr;
    logger::Infof("scan stopped: every scrape waiting for it has given up");
  }
}

void ScanScheduler::FinishLocked(const std::shared_ptr<Flight>& f,
                                 std::shared_ptr<const ScanResult> result, Calls& calls) {
  FlightState& st = StateOf(*f);
  st.done = true;
  std::erase(running_, f);
  if (joinable_ == f) joinable_ = nullptr;
  const bool ok = result != nullptr && result->complete;
  counts_.last_ok = ok;
  const bool keeping = policy_.cache_for > Clock::duration::zero() ||
                       policy_.refresh_every > Clock::duration::zero();
  if (ok) {
    ++counts_.completed;
    // Scans that overlap may end out of order; the newest answer is kept,
    // and only when answers are kept: otherwise its memory goes back once
    // its last scrape is answered.
    if (keeping && (kept_ == nullptr || result->ended >= kept_->ended)) kept_ = result;
  } else {
    ++counts_.failed;
  }
  st.result = std::move(result);
  std::shared_ptr<const ScanResult> answer = AnswerOfLocked(*f);
  for (Waiter& w : st.async) {
    --st.waiters;
    --waiting_;
    // While closing, the server they would go back to may be gone.
    if (!closing_) calls.emplace_back(std::move(w.done), Outcome{answer, {}, {}});
  }
  st.async.clear();
  ended_.notify_all();
}

std::shared_ptr<ScanScheduler::Flight> ScanScheduler::JoinOrLaunchLocked(Error& error) {
  std::shared_ptr<Flight> f = joinable_;
  // A stopped scan is never joined: its result would be incomplete.
  if (f == nullptr || f->stop.load()) f = LaunchLocked(error);
  return f;
}

std::optional<std::shared_ptr<const ScanResult>> ScanScheduler::WaitLocked(
    MutexLock& lk, const std::shared_ptr<Flight>& f, std::optional<Clock::time_point> deadline) {
  FlightState& st = StateOf(*f);
  ++st.waiters;
  ++waiting_;
  auto done = [&]() REQUIRES(mu_) { return st.done || closing_; };
  bool ended = true;
  if (deadline) {
    ended = ended_.wait_until(lk, *deadline, done);
  } else {
    ended_.wait(lk, done);
  }
  --waiting_;
  if (!st.done) {
    if (ended) {  // closing
      --st.waiters;
    } else {
      LeaveLocked(*f);
    }
    return std::shared_ptr<const ScanResult>();
  }
  --st.waiters;
  if (st.result == nullptr) return std::nullopt;  // stopped before this scrape joined it
  return AnswerOfLocked(*f);
}

std::shared_ptr<const ScanResult> ScanScheduler::Answer(std::optional<Clock::time_point> deadline) {
  MutexLock lk(mu_);
  for (;;) {
    if (closing_) return nullptr;
    if (auto kept = KeptLocked(os_.SteadyNow())) return kept;
    Error error;
    std::shared_ptr<Flight> f = JoinOrLaunchLocked(error);
    if (f == nullptr) {
      auto refused = std::make_shared<ScanResult>();
      refused->complete = false;
      refused->not_started = error.message();
      return refused;
    }
    if (auto answer = WaitLocked(lk, f, deadline)) return *answer;
  }
}

std::shared_ptr<ScanScheduler::Flight> ScanScheduler::LaunchForLocked(Outcome& refusal) {
  std::shared_ptr<Flight> f = joinable_;
  // A stopped scan is never joined: its result would be incomplete.
  if (f != nullptr && !f->stop.load()) return f;
  const size_t scraping = static_cast<size_t>(
      std::count_if(running_.begin(), running_.end(),
                    [this](const auto& r) REQUIRES(mu_) { return !StateOf(*r).background; }));
  if (policy_.max_scans > 0 && scraping >= policy_.max_scans) {
    refusal.refused = http::kRefusedBusy;
    refusal.reason = "all scans are busy";
    return nullptr;
  }
  Error error;
  f = LaunchLocked(error);
  if (f == nullptr) {
    refusal.refused = http::kRefusedThread;
    refusal.reason = "cannot start a scan thread: " + ErrnoText(error.errnum());
  }
  return f;
}

void ScanScheduler::WatchLocked() {
  if (deadline_watcher_.joinable()) return;
  Result<Thread> started = os_.StartThread("scrape deadline watcher", [this] { WatchDeadlines(); });
  if (!started.ok()) {
    // The scrape then waits for the scan's end, as without a deadline; the
    // next one with a deadline tries again.
    logger::Warnf("{}", started.error().message());
    return;
  }
  deadline_watcher_ = std::move(*started);
}

void ScanScheduler::AnswerAsync(std::optional<Clock::time_point> deadline,
                                std::function<void(Outcome)> done) {
  MutexLock lk(mu_);
  Outcome now;
  std::shared_ptr<Flight> f;
  if (!closing_ && !(now.result = KeptLocked(os_.SteadyNow()))) f = LaunchForLocked(now);
  if (f == nullptr) {
    // Closing, kept, or refused: answered at once.
    lk.unlock();
    return done(std::move(now));
  }
  FlightState& st = StateOf(*f);
  ++st.waiters;
  ++waiting_;
  st.async.push_back(Waiter{std::move(done), deadline});
  if (deadline) {
    WatchLocked();
    deadline_changed_.notify_all();
  }
}

void ScanScheduler::ExpireLocked(Flight& f, Clock::time_point now,
                                 std::optional<Clock::time_point>& next, Calls& calls) {
  std::vector<Waiter>& async = StateOf(f).async;
  for (auto w = async.begin(); w != async.end();) {
    if (w->deadline && *w->deadline <= now) {
      calls.emplace_back(std::move(w->done), Outcome{});
      w = async.erase(w);
      --waiting_;
      LeaveLocked(f);
      continue;
    }
    if (w->deadline && (!next || *w->deadline < *next)) next = w->deadline;
    ++w;
  }
}

void ScanScheduler::WatchDeadlines() {
  MutexLock lk(mu_);
  Calls calls;
  while (!closing_) {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    // Copied: leaving a flight may stop it, which does not end it yet.
    for (const std::shared_ptr<Flight>& f : std::vector(running_))
      ExpireLocked(*f, now, next, calls);
    if (!calls.empty()) {
      lk.unlock();
      Deliver(calls);
      lk.lock();
      continue;
    }
    if (next) {
      deadline_changed_.wait_until(lk, *next);
    } else {
      deadline_changed_.wait(lk);
    }
  }
}

ScanCounts ScanScheduler::counts() const {
  MutexLock lk(mu_);
  return counts_;
}

size_t ScanScheduler::waiting() const {
  MutexLock lk(mu_);
  return waiting_;
}

}  // namespace spacetally::metrics
