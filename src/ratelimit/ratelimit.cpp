#include "ratelimit/ratelimit.h"

#include <chrono>
#include <system_error>

namespace spacetally::ratelimit {
namespace {

using Clock = std::chrono::steady_clock;

// A period of centuries must not overflow the clock: it means "never".
Clock::time_point AddSaturated(Clock::time_point t, Clock::duration d) {
  if (d > Clock::time_point::max() - t) return Clock::time_point::max();
  return t + d;
}

}  // namespace

RateLimiter::RateLimiter(int64_t period_ns, int64_t size)
    : capacity_(size), limit_(period_ns), tokens_(size) {}

RateLimiter::~RateLimiter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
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
  const Clock::duration period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(limit_));
  auto next = AddSaturated(Clock::now(), period);
  std::unique_lock lock(mu_);
  while (!cv_.wait_until(lock, next, [this] { return stop_; })) {
    AddToken();
    // Ticks missed while this thread was not scheduled are dropped, not
    // replayed: a late thread must not turn into a burst of refills.
    auto now = Clock::now();
    next = AddSaturated(next, period);
    if (next <= now) next = AddSaturated(next, ((now - next) / period + 1) * period);
  }
}

Result<std::shared_ptr<RateLimiter>> NewRateLimiter(int64_t period_ns, int64_t size) {
  if (size <= 0) return Error("limit must be greater than zero");
  if (period_ns <= 0) return Error("invalid limit");
  std::shared_ptr<RateLimiter> limiter(new RateLimiter(period_ns, size));
  try {
    limiter->ticker_ = std::thread([l = limiter.get()] { l->startRefreshTokens(); });
  } catch (const std::system_error& e) {
    return Error(std::string("rate limiter: starting the refill thread: ") + e.what());
  }
  return limiter;
}

}  // namespace spacetally::ratelimit
