// A token bucket that bounds how many metrics requests start a scan.
//
// The bucket starts full, loses one token per admitted request and gains one
// per period, never more than its capacity. Taking a token never waits: a
// request that finds the bucket empty is refused at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread.h"

namespace spacetally::ratelimit {

// The text of the refusal returned by Get.
inline constexpr const char* kRateLimited = "rate limited";

// The time the refill thread keeps: the steady clock in the service, a clock
// moved by hand in tests, so that they need not sleep through periods.
class Clock {
 public:
  // Named like the standard clocks' member.
  // NOLINTNEXTLINE(readability-identifier-naming)
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // Blocks on `cv` with `mu`, which the caller holds, until Now() reaches
  // `deadline` or `stop()` holds, and returns stop(): wait_until with a
  // predicate, on this clock. `stop` is read with `mu` held only.
  virtual bool WaitUntil(Mutex& mu, std::condition_variable_any& cv, time_point deadline,
                         const std::function<bool()>& stop) REQUIRES(mu) = 0;
};

// std::chrono::steady_clock. Shared, and alive until the process ends.
Clock& SteadyClock();

// Owns its refill thread, which runs from construction until destruction (in
// the service: until the process ends). Get and the accessors are safe from
// any number of threads at once; the count of tokens is a single atomic word
// changed by compare-and-swap, so it never leaves [0, capacity] and no token
// is handed out twice.
class RateLimiter final {
 public:
  ~RateLimiter();  // stops and joins the refill thread
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token without waiting; the error "rate limited" when none is
  // left.
  [[nodiscard]] Error Get();

  int64_t capacity() const { return capacity_; }
  int64_t period_ns() const { return limit_; }
  // Tokens in the bucket right now; already stale when it returns.
  int64_t available() const { return tokens_.load(std::memory_order_relaxed); }
  // Requests refused since construction.
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  friend Result<std::shared_ptr<RateLimiter>> NewRateLimiter(int64_t period_ns, int64_t size,
                                                             Clock& clock);
  RateLimiter(int64_t period_ns, int64_t size, Clock& clock);

  // The refill thread: one token per tick of a periodic timer, dropped when
  // the bucket is full.
  void startRefreshTokens() EXCLUDES(mu_);
  void AddToken();

  // Constant after construction.
  const int64_t capacity_;
  const int64_t limit_;  // the refill period in nanoseconds
  Clock& clock_;

  std::atomic<int64_t> tokens_;
  std::atomic<uint64_t> refused_{0};

  // The timer: the refill thread sleeps on cv_ until the next tick or until
  // stop_ is set by the destructor.
  Mutex mu_;
  std::condition_variable_any cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  Thread ticker_;
};

// Size 0 or less: "limit must be greater than zero"; then period 0 or less:
// "invalid limit". On success the bucket is full and the refill thread runs;
// the first token comes one period later on `clock`, which must outlive the
// limiter.
Result<std::shared_ptr<RateLimiter>> NewRateLimiter(int64_t period_ns, int64_t size,
                                                    Clock& clock = SteadyClock());

}  // namespace spacetally::ratelimit
