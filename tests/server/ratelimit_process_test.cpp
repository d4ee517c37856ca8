// The rate limit as a client of the real binary sees it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support.h"

namespace spacetally {
namespace {

using namespace std::chrono_literals;
using testing::Http;
using testing::Process;
using testing::TempDir;

using Service = testing::ServiceConfig;

void Stop(Process& p) {
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
}

// A metrics request as the limit sees it: 429 when refused, 200 when
// admitted. The services scan nothing below "/" (QuickScanYaml), so an
// admitted request is answered soon too, and the two are told apart by the
// answer, never by how long it took.
enum class Admission { kAdmitted, kRefused, kNoAnswer };
Admission Metrics(int port) {
  auto r = Http(port, "GET", "/metrics", {}, 120s);
  if (r.status == 429) {
    EXPECT_EQ(r.Header("content-type"), "text/html");
    EXPECT_EQ(r.body, "rate limited");
    return Admission::kRefused;
  }
  EXPECT_EQ(r.status, 200) << r.raw.substr(0, 300);
  return r.status == 200 ? Admission::kAdmitted : Admission::kNoAnswer;
}

TEST(RateLimitProcessTest, BurstThenRefusedWhileOtherRoutesStayOpen) {
  Service svc;
  // A period of an hour: nothing is refilled while the test runs.
  Process p(SPACETALLY_BINARY,
            svc.Args(testing::QuickScanYaml(),
                     {"--use_ratelimit", "--rate_limit_size", "2", "--rate_limit_interval", "1h"}));
  ASSERT_TRUE(testing::WaitForPort(svc.port)) << p.Stderr();

  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Metrics(svc.port), Admission::kAdmitted) << "burst request " << i;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Metrics(svc.port), Admission::kRefused);
    // The other routes do not pass the limit.
    EXPECT_EQ(Http(svc.port, "GET", "/healthz").status, 200);
    EXPECT_EQ(Http(svc.port, "GET", "/").status, 200);
    EXPECT_EQ(Http(svc.port, "GET", "/favicon.ico").status, 200);
  }
  Stop(p);
  std::string log = svc.Log();
  size_t init = log.find("ratelimit middleware init");
  ASSERT_NE(init, std::string::npos) << log;
  EXPECT_NE(log.find("ratelimit middleware init rateLimitInterval: 1h0m0s, rateLimitSize: 2", init),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("rate limited"), std::string::npos) << "refusals are not logged";
}

TEST(RateLimitProcessTest, OneMoreRequestPerPeriodOnceEmpty) {
  using Clock = std::chrono::steady_clock;
  Service svc;
  constexpr auto kPeriod = 3s;
  // The bucket ticks every period from the service's start, which comes
  // after this. A tick may fall between any two requests; whether a whole
  // period passed between two moments is up to a loaded machine, so each
  // claim below is made only when no tick can have come in between.
  const auto spawned = Clock::now();
  Process p(SPACETALLY_BINARY,
            svc.Args(testing::QuickScanYaml(),
                     {"--use_ratelimit", "--rate_limit_size", "1", "--rate_limit_interval", "3s"}));
  ASSERT_TRUE(testing::WaitForPort(svc.port)) << p.Stderr();

  ASSERT_EQ(Metrics(svc.port), Admission::kAdmitted);
  // The tick that refills comes after the last refused request was sent.
  auto last_refused = Clock::now();
  Admission answer = Metrics(svc.port);
  if (Clock::now() - spawned < kPeriod) {
    EXPECT_EQ(answer, Admission::kRefused) << "a second token within the first period";
  }
  while (answer == Admission::kRefused) {
    ASSERT_LT(Clock::now() - spawned, 10 * kPeriod) << "no refill";
    usleep(20'000);
    auto sent = Clock::now();
    answer = Metrics(svc.port);
    if (answer == Admission::kRefused) last_refused = sent;
  }
  ASSERT_EQ(answer, Admission::kAdmitted);
  Admission next = Metrics(svc.port);
  if (Clock::now() - last_refused < kPeriod) {
    EXPECT_EQ(next, Admission::kRefused) << "one tick gave more than one token";
  }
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
    Process p(SPACETALLY_BINARY, svc.Args(testing::QuickScanYaml(), flags));
    EXPECT_EQ(p.Wait(), 1) << c.want;
    EXPECT_NE(svc.Log().find(std::string("ratelimit middleware init error: ") + c.want),
              std::string::npos)
        << svc.Log();
    std::string err = p.Stderr();
    EXPECT_TRUE(err.ends_with(std::string(c.want) + "\n")) << err;
  }
}

TEST(RateLimitProcessTest, WithoutTheSwitchNothingIsBuiltOrChecked) {
  Service svc;
  Process p(SPACETALLY_BINARY, svc.Args(testing::QuickScanYaml(),
                                        {"--rate_limit_size", "0", "--rate_limit_interval", "0s"}));
  ASSERT_TRUE(testing::WaitForPort(svc.port)) << p.Stderr();
  // Size 0 would refuse everything if a limiter had been built.
  EXPECT_EQ(Metrics(svc.port), Admission::kAdmitted);
  Stop(p);
  EXPECT_EQ(svc.Log().find("ratelimit"), std::string::npos) << svc.Log();
}

}  // namespace
}  // namespace spacetally
