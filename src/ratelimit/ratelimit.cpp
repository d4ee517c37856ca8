#include "ratelimit/ratelimit.h"

#include <chrono>
#include <system_error>

#include "base/os.h"

namespace spacetally::ratelimit {
namespace {

using TimePoint = Clock::time_point;
using Duration = TimePoint::duration;

// A period of centuries must not overflow the clock: it means "never".
TimePoint AddSaturated(TimePoint t, Duration d) {
  if (d > TimePoint::max() - t) return TimePoint::max();
  return t + d;
}

class Steady final : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(Mutex& mu, std::condition_variable_any& cv, time_point deadline,
                 const std::function<bool()>& stop) override REQUIRES(mu) {
    return cv.wait_until(mu, deadline, stop);
  }
};

}  // namespace

Clock& SteadyClock() {
  static Steady* clock = new Steady;  // never destroyed: limiters may outlive statics
  return *clock;
}

RateLimiter::RateLimiter(int64_t period_ns, int64_t size, Clock& clock)
    : capacity_(size), limit_(period_ns), clock_(clock), tokens_(size) {}

RateLimiter::~RateLimiter() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  ticker_.Join();
}

Error RateLimiter::Get() {
  // Built once: a refusal must cost no allocation, since a flood of refused
  // requests is exactly when it is called most.
  static const Error kRefused(kRateLimited);
  int64_t n = tokens_.load(std::memory_order_relaxed);
  while (n > 0) {
    if (tokens_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
      return {};
    }
  }
  refused_.fetch_add(1, std::memory_order_relaxed);
  return kRefused;
}

void RateLimiter::AddToken() {
  int64_t n = tokens_.load(std::memory_order_relaxed);
  while (n < capacity_) {
    if (tokens_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
      return;
    }
  }
}

void RateLimiter::startRefreshTokens() {
  const Duration period = std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(limit_));
  auto next = AddSaturated(clock_.Now(), period);
  const std::function<bool()> stopped = [this]() REQUIRES(mu_) { return stop_; };
  MutexLock lock(mu_);
  while (!clock_.WaitUntil(mu_, cv_, next, stopped)) {
    AddToken();
    // Ticks missed while this thread was not scheduled are dropped, not
    // replayed: a late thread must not turn into a burst of refills.
    auto now = clock_.Now();
    next = AddSaturated(next, period);
    if (next <= now) next = AddSaturated(next, ((now - next) / period + 1) * period);
  }
}

Result<std::shared_ptr<RateLimiter>> NewRateLimiter(int64_t period_ns, int64_t size, Clock& clock) {
  if (size <= 0) return Error("limit must be greater than zero");
  if (period_ns <= 0) return Error("invalid limit");
  std::shared_ptr<RateLimiter> limiter(new RateLimiter(period_ns, size, clock));
  Result<Thread> ticker = RealOs().StartThread("rate limiter refill thread",
                                               [l = limiter.get()] { l->startRefreshTokens(); });
  if (!ticker.ok()) return ticker.error();
  limiter->ticker_ = std::move(*ticker);
  return limiter;
}

}  // namespace spacetally::ratelimit
