#include "metrics/scans.h"

#include <algorithm>
#include <utility>

#include "logger/logger.h"

namespace spacetally::metrics {

struct ScanScheduler::Flight {
  std::atomic<bool> stop{false};
  bool background = false;                   // guarded by the scheduler's mu_
  size_t waiters = 0;                        // guarded by the scheduler's mu_
  bool done = false;                         // guarded by the scheduler's mu_
  std::shared_ptr<const ScanResult> result;  // guarded by the scheduler's mu_; null when stopped
};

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
    std::unique_lock lk(mu_);
    FinishLocked(flight, std::move(result));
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
  ++counts_.started;
  running_.push_back(f);
  if (policy_.share_inflight) joinable_ = f;
  threads_.emplace_back([this, f] {
    std::shared_ptr<const ScanResult> result = scan_(f->stop);
    std::lock_guard lk(mu_);
    FinishLocked(f, std::move(result));
    finished_.push_back(std::this_thread::get_id());
  });
  return f;
}

void ScanScheduler::FinishLocked(const std::shared_ptr<Flight>& f,
                                 std::shared_ptr<const ScanResult> result) {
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
  ended_.notify_all();
}

// Kept, shared and fresh answers in one wait; it becomes asynchronous, and is
// split, with the waits that hold no thread.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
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
    --f->waiters;
    --waiting_;
    if (!f->done) {
      if (ended) return nullptr;  // closing
      if (f->waiters == 0 && !f->background && !f->stop.load()) {
        f->stop.store(true);
        if (joinable_ == f) joinable_ = nullptr;
        logger::Infof("scan stopped: every scrape waiting for it has given up");
      }
      return nullptr;
    }
    if (f->result == nullptr) continue;  // stopped before this scrape joined it
    // A scan that could not list the root leaves the kept answer in place.
    if (!f->result->complete && kept_ != nullptr &&
        (policy_.cache_for > Clock::duration::zero() ||
         policy_.refresh_every > Clock::duration::zero())) {
      return kept_;
    }
    return f->result;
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
