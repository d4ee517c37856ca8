// The rate limit as a client of the real binary sees it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "support.h"

namespace spacetally {
namespace {

using namespace std::chrono_literals;
using testing::Http;
using testing::Process;
using testing::TempDir;

// A configuration on a free port, logging at debug into the test's folder.
struct Service {
  // Declared first because log_path is built from it, and members are initialised in declaration
  // order.
  TempDir dir;
  int port = testing::FreePort();
  std::string log_path = dir.Join("log/exporter.log");

  // Writes the configuration file and puts --config ahead of the given flags. The file does not
  // exist until this is called, so every test passes its flags through here, even when the process
  // is expected to fail.
  std::vector<std::string> Args(std::vector<std::string> flags) {
    dir.WriteFile("spacetally.yaml", "port: " + std::to_string(port) +
                                         "\nlog:\n  level: debug\n  log_path: " + log_path + "\n");
    flags.insert(flags.begin(), {"--config", dir.Join("spacetally.yaml")});
    return flags;
  }
  std::string Log() const { return testing::ReadFile(log_path); }
};

// Returns only after the process has ended, so a log read afterwards holds everything it wrote.
void Stop(Process& p) {
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
}

TEST(RateLimitProcessTest, BurstThenRefusedWhileOtherRoutesStayOpen) {
  Service svc;
  // A period of an hour: nothing is refilled while the test runs.
  Process p(SPACETALLY_BINARY,
            svc.Args({"--use_ratelimit", "--rate_limit_size", "2", "--rate_limit_interval", "1h"}));
  ASSERT_TRUE(testing::WaitForPort(svc.port)) << p.Stderr();

  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Http(svc.port, "GET", "/metrics").status, 200) << "burst request " << i;
  // The bucket of 2 is empty by now. Each round pairs a refusal with requests to the other routes,
  // so those are known to answer while the limit is in force.
  for (int i = 0; i < 3; ++i) {
    auto refused = Http(svc.port, "GET", "/metrics");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.Header("content-type"), "text/html");
    EXPECT_EQ(refused.body, "rate limited");

    // The other routes do not pass the limit.
    EXPECT_EQ(Http(svc.port, "GET", "/healthz").status, 200);
    EXPECT_EQ(Http(svc.port, "GET", "/").status, 200);
    EXPECT_EQ(Http(svc.port, "GET", "/favicon.ico").status, 200);
  }
  Stop(p);
  std::string log = svc.Log();
  // Found on its own first, so that a missing message and one with wrong values fail on different
  // lines. The interval given as "1h" is logged as "1h0m0s".
  size_t init = log.find("ratelimit middleware init");
  ASSERT_NE(init, std::string::npos) << log;
  EXPECT_NE(log.find("ratelimit middleware init rateLimitInterval: 1h0m0s, rateLimitSize: 2", init),
            std::string::npos)
      << log;
  // The log runs at debug level, so a refusal logged at that level would show up here.
  EXPECT_EQ(log.find("rate limited"), std::string::npos) << "refusals are not logged";
}

TEST(RateLimitProcessTest, OneMoreRequestPerPeriodOnceEmpty) {
  Service svc;
  constexpr auto kPeriod = 1500ms;
  Process p(SPACETALLY_BINARY,
            svc.Args({"--use_ratelimit", "--rate_limit_size", "1", "--rate_limit_interval",
                      std::to_string(kPeriod.count()) + "ms"}));
  ASSERT_TRUE(testing::WaitForPort(svc.port)) << p.Stderr();

  // One request scans in the background while others find the bucket empty
  // at once; which of them wins the only token is up to the scheduler.
  auto start = std::chrono::steady_clock::now();
  // Runs beside the loop below and competes with it for the single token.
  auto first =
      std::async(std::launch::async, [&] { return Http(svc.port, "GET", "/metrics").status; });
  int admitted = 0, refused = 0;
  // Stops at 750 ms, half a period, to stay clear of the first refill. Anything but a 429 counts
  // as admitted, so a second token in this window would push the total past 1.
  while (std::chrono::steady_clock::now() - start < kPeriod / 2) {
    int status = Http(svc.port, "GET", "/metrics").status;
    (status == 429 ? refused : admitted) += 1;
    usleep(10'000);
  }
  int first_status = first.get();
  // If the background request won the token, the loop counted 0 and this adds 1; if the loop won,
  // it counted 1 and this adds 0. The sum is 1 either way.
  admitted += first_status == 200;
  EXPECT_EQ(admitted, 1) << "one token within half a period";
  EXPECT_GT(refused, 0);

  for (;;) {
    int status = Http(svc.port, "GET", "/metrics").status;
    if (status != 429) {
      EXPECT_EQ(status, 200);
      break;
    }
    // Bounds the polling at 30 seconds, so a limiter that never refills fails the test and does
    // not hang it.
    ASSERT_LT(std::chrono::steady_clock::now() - start, 20 * kPeriod) << "no refill";
    usleep(20'000);
  }
  // The limiter was built before start was taken, so its tick may come less than a full period
  // after start. The bound of 1125 ms leaves 375 ms for that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kPeriod * 3 / 4) << "refilled too early";
  Stop(p);
}

TEST(RateLimitProcessTest, BadBucketEndsTheStart) {
  struct Case {
    std::vector<std::string> flags;
    const char* want;
  } cases[] = {
      {{"--rate_limit_size", "0", "--rate_limit_interval", "0s"},
       "limit must be greater than zero"},
      {{"--rate_limit_size", "5", "--rate_limit_interval", "0s"}, "invalid limit"},
  };
  for (const auto& c : cases) {
    Service svc;
    std::vector<std::string> flags = c.flags;
    flags.push_back("--use_ratelimit");
    Process p(SPACETALLY_BINARY, svc.Args(flags));
    // No signal is sent: the process has to end by itself, with status 1.
    EXPECT_EQ(p.Wait(), 1) << c.want;
    EXPECT_NE(svc.Log().find(std::string("ratelimit middleware init error: ") + c.want),
              std::string::npos)
        << svc.Log();
    std::string err = p.Stderr();
    // The reason must close the error output, but other lines may come before it.
    EXPECT_TRUE(err.ends_with(std::string(c.want) + "\n")) << err;
  }
}

// Passes the same size 0 and interval 0s that end the start in the test above, but without
// --use_ratelimit. The service must then start, serve and never mention the limiter in its log.
TEST(RateLimitProcessTest, WithoutTheSwitchNothingIsBuiltOrChecked) {
  Service svc;
  Process p(SPACETALLY_BINARY, svc.Args({"--rate_limit_size", "0", "--rate_limit_interval", "0s"}));
  ASSERT_TRUE(testing::WaitForPort(svc.port)) << p.Stderr();
  EXPECT_EQ(Http(svc.port, "GET", "/metrics").status, 200);
  Stop(p);
  EXPECT_EQ(svc.Log().find("ratelimit"), std::string::npos) << svc.Log();
}

}  // namespace
}  // namespace spacetally
