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

struct ScanScheduler::Flight {
  std::atomic<bool> stop{false};
  bool background = false;                   // guarded by the scheduler's mu_
  size_t waiters = 0;                        // guarded by the scheduler's mu_; async ones too
  std::vector<Waiter> async;                 // guarded by the scheduler's mu_
  bool done = false;                         // guarded by the scheduler's mu_
  std::shared_ptr<const ScanResult> result;  // guarded by the scheduler's mu_; null when stopped
};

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

ScanScheduler::ScanScheduler(ScanPolicy policy, ScanFunc scan)
    : policy_(policy), scan_(std::move(scan)) {}

ScanScheduler::~ScanScheduler() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    for (const auto& f : running_) f->stop.store(true);
    threads = std::move(threads_);
  }
  ended_.notify_all();
  refresh_.notify_all();
  deadline_changed_.notify_all();
  if (deadline_watcher_.joinable()) deadline_watcher_.join();
  if (refresher_.joinable()) refresher_.join();
  for (std::thread& t : threads) t.join();
}

void ScanScheduler::Start() {
  if (policy_.refresh_every <= Clock::duration::zero()) return;
  std::lock_guard lk(mu_);
  // Registered before the task runs, so a scrape arriving at once waits for
  // this scan instead of starting its own.
  auto first = std::make_shared<Flight>();
  first->background = true;
  ++counts_.started;
  running_.push_back(first);
  joinable_ = first;
  refresher_ = std::thread([this, first] { Refresh(first); });
}

void ScanScheduler::Refresh(std::shared_ptr<Flight> flight) {
  for (;;) {
    const Clock::time_point began = Clock::now();
    std::shared_ptr<const ScanResult> result = scan_(flight->stop);
    Calls calls;
    std::unique_lock lk(mu_);
    FinishLocked(flight, std::move(result), calls);
    lk.unlock();
    Deliver(calls);
    lk.lock();
    // Start to start, never overlapping: a scan longer than the period is
    // followed by the next one at once.
    if (refresh_.wait_until(lk, began + policy_.refresh_every, [this] { return closing_; })) {
      return;
    }
    flight = std::make_shared<Flight>();
    flight->background = true;
    ++counts_.started;
    running_.push_back(flight);
    if (joinable_ == nullptr) joinable_ = flight;
  }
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

std::shared_ptr<ScanScheduler::Flight> ScanScheduler::LaunchLocked() {
  // Threads of scans that have ended are joined here rather than detached,
  // so none outlives the scheduler.
  for (std::thread::id id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [id](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      it->join();
      threads_.erase(it);
    }
  }
  finished_.clear();

  auto f = std::make_shared<Flight>();
  // First, as it may fail; the thread cannot finish before the lock is
  // released.
  threads_.emplace_back([this, f] {
    std::shared_ptr<const ScanResult> result = scan_(f->stop);
    Calls calls;
    {
      std::lock_guard lk(mu_);
      FinishLocked(f, std::move(result), calls);
      finished_.push_back(std::this_thread::get_id());
    }
    Deliver(calls);
  });
  ++counts_.started;
  running_.push_back(f);
  if (policy_.share_inflight) joinable_ = f;
  return f;
}

std::shared_ptr<const ScanResult> ScanScheduler::AnswerOfLocked(const Flight& f) const {
  // A scan that could not list the root leaves the kept answer in place.
  if (f.result != nullptr && !f.result->complete && kept_ != nullptr &&
      (policy_.cache_for > Clock::duration::zero() ||
       policy_.refresh_every > Clock::duration::zero())) {
    return kept_;
  }
  return f.result;
}

void ScanScheduler::LeaveLocked(Flight& f) {
  --f.waiters;
  if (f.waiters == 0 && !f.background && !f.stop.load()) {
    f.stop.store(true);
    if (joinable_.get() == &f) joinable_ = nullptr;
    logger::Infof("scan stopped: every scrape waiting for it has given up");
  }
}

void ScanScheduler::FinishLocked(const std::shared_ptr<Flight>& f,
                                 std::shared_ptr<const ScanResult> result, Calls& calls) {
  f->done = true;
  std::erase(running_, f);
  if (joinable_ == f) joinable_ = nullptr;
  const bool ok = result != nullptr && result->complete;
  counts_.last_ok = ok;
  if (ok) {
    ++counts_.completed;
    // Scans that overlap may end out of order; the newest answer is kept.
    if (kept_ == nullptr || result->ended >= kept_->ended) kept_ = result;
  } else {
    ++counts_.failed;
  }
  f->result = std::move(result);
  std::shared_ptr<const ScanResult> answer = AnswerOfLocked(*f);
  for (Waiter& w : f->async) {
    --f->waiters;
    --waiting_;
    // While closing, the server they would go back to may be gone.
    if (!closing_) calls.emplace_back(std::move(w.done), Outcome{answer, {}, {}});
  }
  f->async.clear();
  ended_.notify_all();
}

std::shared_ptr<const ScanResult> ScanScheduler::Answer(std::optional<Clock::time_point> deadline) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closing_) return nullptr;
    if (auto kept = KeptLocked(Clock::now())) return kept;

    std::shared_ptr<Flight> f = joinable_;
    // A stopped scan is never joined: its result would be incomplete.
    if (f == nullptr || f->stop.load()) f = LaunchLocked();
    ++f->waiters;
    ++waiting_;
    auto done = [&] { return f->done || closing_; };
    bool ended = true;
    if (deadline) {
      ended = ended_.wait_until(lk, *deadline, done);
    } else {
      ended_.wait(lk, done);
    }
    --waiting_;
    if (!f->done) {
      if (ended) {  // closing
        --f->waiters;
        return nullptr;
      }
      LeaveLocked(*f);
      return nullptr;
    }
    --f->waiters;
    if (f->result == nullptr) continue;  // stopped before this scrape joined it
    return AnswerOfLocked(*f);
  }
}

void ScanScheduler::AnswerAsync(std::optional<Clock::time_point> deadline,
                                std::function<void(Outcome)> done) {
  std::unique_lock lk(mu_);
  Outcome now;
  if (closing_) {
    lk.unlock();
    return done(std::move(now));
  }
  if ((now.result = KeptLocked(Clock::now()))) {
    lk.unlock();
    return done(std::move(now));
  }
  std::shared_ptr<Flight> f = joinable_;
  // A stopped scan is never joined: its result would be incomplete.
  if (f == nullptr || f->stop.load()) {
    const size_t scraping = static_cast<size_t>(std::count_if(
        running_.begin(), running_.end(), [](const auto& r) { return !r->background; }));
    if (policy_.max_scans > 0 && scraping >= policy_.max_scans) {
      now.refused = http::kRefusedBusy;
      now.reason = "all scans are busy";
    } else {
      try {
        f = LaunchLocked();
      } catch (const std::system_error& e) {
        now.refused = http::kRefusedThread;
        now.reason = "cannot start a scan thread: " + ErrnoText(e.code().value());
      }
    }
    if (!now.refused.empty()) {
      lk.unlock();
      return done(std::move(now));
    }
  }
  ++f->waiters;
  ++waiting_;
  f->async.push_back(Waiter{std::move(done), deadline});
  if (deadline) {
    if (!deadline_watcher_.joinable()) {
      try {
        deadline_watcher_ = std::thread([this] { WatchDeadlines(); });
      } catch (const std::system_error& e) {
        // The scrape then waits for the scan's end, as without a deadline;
        // the next one with a deadline tries again.
        logger::Warnf("cannot start the scrape deadline watcher: {}", ErrnoText(e.code().value()));
      }
    }
    deadline_changed_.notify_all();
  }
}

void ScanScheduler::WatchDeadlines() {
  std::unique_lock lk(mu_);
  Calls calls;
  while (!closing_) {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    // Copied: leaving a flight may stop it, which does not end it yet.
    for (const std::shared_ptr<Flight>& f : std::vector(running_)) {
      for (auto w = f->async.begin(); w != f->async.end();) {
        if (w->deadline && *w->deadline <= now) {
          calls.emplace_back(std::move(w->done), Outcome{});
          w = f->async.erase(w);
          --waiting_;
          LeaveLocked(*f);
          continue;
        }
        if (w->deadline && (!next || *w->deadline < *next)) next = w->deadline;
        ++w;
      }
    }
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
  std::lock_guard lk(mu_);
  return counts_;
}

size_t ScanScheduler::waiting() const {
  std::lock_guard lk(mu_);
  return waiting_;
}

}  // namespace spacetally::metrics
