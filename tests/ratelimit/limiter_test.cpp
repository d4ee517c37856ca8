#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "ratelimit/ratelimit.h"

namespace spacetally::ratelimit {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kHour = 3'600'000'000'000;

std::shared_ptr<RateLimiter> Make(std::chrono::nanoseconds period, int64_t size,
                                  Clock& clock = SteadyClock()) {
  auto l = NewRateLimiter(period.count(), size, clock);
  EXPECT_TRUE(l.ok()) << l.error().message();
  return l.ok() ? l.value() : nullptr;
}

// A clock that moves only when the test moves it. Advance returns once the
// refill thread has handled the new time and waits again, so the test reads
// the bucket right afterwards, without sleeping. For one limiter, which must
// outlive every Advance.
class ManualClock final : public Clock {
 public:
  time_point Now() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return now_;
  }

  bool WaitUntil(Mutex& mu, std::condition_variable_any& cv, time_point deadline,
                 const std::function<bool()>& stop) override REQUIRES(mu) EXCLUDES(mu_) {
    {
      MutexLock own(mu_);
      waiter_mu_ = &mu;
      waiter_cv_ = &cv;
      deadline_ = deadline;
      waiting_ = true;
    }
    settled_.notify_all();
    cv.wait(mu, [&] { return stop() || Now() >= deadline; });
    {
      MutexLock own(mu_);
      waiting_ = false;
    }
    return stop();
  }

  void Advance(std::chrono::nanoseconds by) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!WaitSettled(lock)) return;
    now_ += by;
    Mutex* waiter_mu = waiter_mu_;
    std::condition_variable_any* waiter_cv = waiter_cv_;
    lock.unlock();
    // Through the waiter's mutex: it is either blocked on its condition
    // variable or has yet to look at the time, so the wake-up is not lost.
    { MutexLock order(*waiter_mu); }
    waiter_cv->notify_all();
    lock.lock();
    WaitSettled(lock);
  }

 private:
  // Until the refill thread waits for a time still to come.
  bool WaitSettled(MutexLock& lock) REQUIRES(mu_) {
    if (settled_.wait_for(lock, 10s,
                          [this]() REQUIRES(mu_) { return waiting_ && deadline_ > now_; })) {
      return true;
    }
    ADD_FAILURE() << "the refill thread does not wait for its next tick";
    return false;
  }

  Mutex mu_;
  std::condition_variable_any settled_;
  time_point now_ GUARDED_BY(mu_){};
  time_point deadline_ GUARDED_BY(mu_){};
  bool waiting_ GUARDED_BY(mu_) = false;
  Mutex* waiter_mu_ GUARDED_BY(mu_) = nullptr;
  std::condition_variable_any* waiter_cv_ GUARDED_BY(mu_) = nullptr;
};

TEST(NewRateLimiterTest, RefusesBadArgumentsSizeFirst) {
  struct Case {
    int64_t period, size;
    const char* want;
    const char* why;
  } cases[] = {
      {1'000'000'000, 0, "limit must be greater than zero", "size zero"},
      {1'000'000'000, -5, "limit must be greater than zero", "negative size"},
      {0, 100, "invalid limit", "period zero"},
      {-1, 100, "invalid limit", "negative period"},
      {0, 0, "limit must be greater than zero", "both bad: the size is tested first"},
  };
  for (const auto& c : cases) {
    auto l = NewRateLimiter(c.period, c.size);
    ASSERT_FALSE(l.ok()) << c.why;
    EXPECT_EQ(l.error().message(), c.want) << c.why;
  }
}

TEST(RateLimiterTest, StartsFullThenRefusesWithoutWaiting) {
  auto l = Make(std::chrono::nanoseconds(kHour), 3);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->available(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(l->Get()) << "token " << i;
  auto start = std::chrono::steady_clock::now();
  Error refused = l->Get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms) << "Get must not wait for a refill";
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.message(), "rate limited");
  EXPECT_EQ(l->available(), 0);
}

TEST(RateLimiterTest, AdmitsOneMorePerPeriodOnceEmpty) {
  constexpr auto kPeriod = 100ms;
  ManualClock clock;
  auto l = Make(kPeriod, 1, clock);
  ASSERT_TRUE(l);
  ASSERT_FALSE(l->Get());
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(l->Get()) << "empty bucket admitted a request in round " << round;
    clock.Advance(kPeriod - 1ns);
    EXPECT_TRUE(l->Get()) << "refilled early in round " << round;
    clock.Advance(1ns);
    EXPECT_FALSE(l->Get()) << "no refill in round " << round;
    EXPECT_TRUE(l->Get()) << "one tick gave more than one token in round " << round;
  }
}

TEST(RateLimiterTest, IdleRefillStopsAtCapacity) {
  ManualClock clock;
  auto l = Make(1ms, 4, clock);
  ASSERT_TRUE(l);
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(l->Get());
  clock.Advance(1ms);
  clock.Advance(1ms);
  EXPECT_EQ(l->available(), 2);
  // Fifty ticks more: every token beyond the capacity must be dropped.
  for (int i = 0; i < 50; ++i) clock.Advance(1ms);
  EXPECT_EQ(l->available(), 4);
}

// A refill thread that wakes late adds one token, not one per tick it
// missed, and keeps to its schedule afterwards.
TEST(RateLimiterTest, MissedTicksAreDroppedNotReplayed) {
  constexpr auto kPeriod = 1s;
  ManualClock clock;
  auto l = Make(kPeriod, 5, clock);
  ASSERT_TRUE(l);
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(l->Get());
  clock.Advance(3 * kPeriod + 500ms);
  EXPECT_EQ(l->available(), 1) << "a burst of missed refills";
  clock.Advance(499ms);
  EXPECT_EQ(l->available(), 1);
  clock.Advance(1ms);
  EXPECT_EQ(l->available(), 2) << "the next tick is on the old schedule";
}

TEST(RateLimiterTest, HugePeriodMeansNoRefillAndStopsCleanly) {
  auto l = Make(std::chrono::nanoseconds(INT64_MAX), 1);
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->Get());
  EXPECT_TRUE(l->Get());
  // The destructor must wake the refill thread that sleeps "forever".
}

// Many threads take tokens at once while the refill thread adds them: every
// admission is paid for by one token, and the count stays in bounds.
TEST(RateLimiterConcurrencyTest, NoTokenHandedOutTwice) {
  struct Case {
    std::chrono::nanoseconds period;
    int64_t size;
    const char* why;
  } cases[] = {
      {std::chrono::nanoseconds(kHour), 1000, "no refill: exactly the capacity is admitted"},
      {200us, 50, "refills racing the takers"},
  };
  for (const auto& c : cases) {
    auto l = Make(c.period, c.size);
    ASSERT_TRUE(l);
    constexpr int kThreads = 8;
    std::atomic<int64_t> admitted{0};
    std::atomic<bool> out_of_bounds{false};
    std::atomic<bool> go{false};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 5000; ++i) {
          if (!l->Get()) admitted.fetch_add(1);
          int64_t n = l->available();
          if (n < 0 || n > c.size) out_of_bounds = true;
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    auto ticks = (std::chrono::steady_clock::now() - start) / c.period + 1;
    EXPECT_FALSE(out_of_bounds) << c.why;
    // Tokens in = capacity + refills; tokens out = admissions + what is left.
    EXPECT_LE(admitted.load() + l->available(), c.size + ticks) << c.why;
    if (c.period == std::chrono::nanoseconds(kHour)) {
      EXPECT_EQ(admitted.load(), c.size) << c.why;
    }
  }
}

}  // namespace
}  // namespace spacetally::ratelimit
