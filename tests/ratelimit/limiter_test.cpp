#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ratelimit/ratelimit.h"

namespace spacetally::ratelimit {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kHour = 3'600'000'000'000;

std::shared_ptr<RateLimiter> Make(std::chrono::nanoseconds period, int64_t size) {
  auto l = NewRateLimiter(period.count(), size);
  EXPECT_TRUE(l.ok()) << l.error().message();
  return l.ok() ? l.value() : nullptr;
}

// Polls Get until it admits or the timeout passes; returns the wait.
std::chrono::steady_clock::duration WaitForToken(RateLimiter& l,
                                                 std::chrono::milliseconds timeout) {
  auto start = std::chrono::steady_clock::now();
  while (l.Get()) {
    if (std::chrono::steady_clock::now() - start > timeout) return std::chrono::hours(1);
    std::this_thread::sleep_for(1ms);
  }
  return std::chrono::steady_clock::now() - start;
}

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
  auto l = Make(kPeriod, 1);
  ASSERT_TRUE(l);
  ASSERT_FALSE(l->Get());
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(l->Get()) << "empty bucket admitted a request in round " << round;
    auto waited = WaitForToken(*l, 5s);
    ASSERT_LT(waited, 5s) << "no refill in round " << round;
    // The refill is one period after the previous one; the refused Get above
    // ran shortly after that, so most of a period must have passed.
    EXPECT_GT(waited, kPeriod / 4) << "refilled early in round " << round;
    EXPECT_TRUE(l->Get()) << "one tick gave more than one token in round " << round;
  }
}

TEST(RateLimiterTest, IdleRefillStopsAtCapacity) {
  auto l = Make(1ms, 4);
  ASSERT_TRUE(l);
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(l->Get());
  // About fifty ticks: every token beyond the capacity must be dropped.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(l->available(), 4);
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
