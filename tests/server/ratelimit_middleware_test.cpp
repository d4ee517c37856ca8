/*
 * Calls the middleware that Ratelimit builds around a limiter directly, with no server in between.
 * The fixture points the shared default logger at a writer that keeps lines in memory, and the
 * tests check those lines along with the recorded response. The logger has to be redirected before
 * the middleware is built, since building it already logs.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "response_recorder.h"
#include "server/ratelimit.h"

namespace spacetally::server {
namespace {

using testing::MakeRequest;
using testing::ResponseRecorder;

// Keeps each logged line as "<level>|<message>".
class CaptureLayout final : public logger::Layout {
 public:
  void Format(const logger::Entry& e, std::string& out) const override {
    // No line end is added here, so one found in a captured line belongs to the message.
    out += std::string(logger::LevelName(e.level)) + "|" + std::string(e.message);
  }
};
class CaptureWriter final : public logger::Writer {
 public:
  std::pair<size_t, Error> Write(std::string_view line) override {
    lines.emplace_back(line);
    return {line.size(), {}};
  }
  std::vector<std::string> lines;
};

class RatelimitMiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::Default().SetOutput(&writer_);
    logger::Default().SetLayout(std::make_unique<CaptureLayout>());
    // One of the init lines is at debug level, below the info threshold that TearDown restores.
    logger::Default().SetThreshold(logger::Level::kDebug);
  }
  void TearDown() override {
    // The logger keeps the pointer, so the writer must outlive the fixture.
    static logger::StderrWriter stderr_writer;
    logger::Default().SetOutput(&stderr_writer);
    logger::Default().SetLayout(logger::NewConsoleLayout(false));
    logger::Default().SetThreshold(logger::Level::kInfo);
  }

  // Runs the chain of one metrics request through the middleware, as the
  // metrics route does.
  struct Outcome {
    Error err;
    ResponseRecorder w;
  };
  // The chain holds nothing but `mw`, so no handler answers: an admitted request leaves the error
  // and the recorder untouched, a refused one fills both.
  static Outcome Serve(const HandlerFunc& mw) {
    Outcome out;
    http::Request r = MakeRequest("GET", "/metrics");
    std::vector<HandlerFunc> chain{mw};
    Request req{r, out.w, {}, chain};
    mw(req);
    out.err = req.error;
    return out;
  }

  CaptureWriter writer_;
};

TEST_F(RatelimitMiddlewareTest, LogsInitLinesWithPeriodAndSize) {
  // The period is in nanoseconds: 90'000'000'000 is 90 s, logged as 1m30s.
  auto l = ratelimit::NewRateLimiter(90'000'000'000, 7);
  ASSERT_TRUE(l.ok());
  HandlerFunc mw = Ratelimit(l.value());
  std::vector<std::string> want = {
      "info|ratelimit middleware init",
      "debug|ratelimit middleware init rateLimitInterval: 1m30s, rateLimitSize: 7\n",
  };
  EXPECT_EQ(writer_.lines, want);
}

TEST_F(RatelimitMiddlewareTest, AdmitsTheBurstThenAnswers429) {
  // With a period of one hour no token comes back during the test, so exactly the burst of 2 is
  // admitted.
  auto l = ratelimit::NewRateLimiter(3'600'000'000'000, 2);
  ASSERT_TRUE(l.ok());
  HandlerFunc mw = Ratelimit(l.value());
  // Drops the init lines, so the counts below concern refusals alone.
  writer_.lines.clear();

  for (int i = 0; i < 2; ++i) {
    auto [err, w] = Serve(mw);
    EXPECT_FALSE(err) << "request " << i << " of the burst";
    EXPECT_FALSE(w.wrote()) << "an admitted request must be left to the metrics handler";
  }
  auto [err, w] = Serve(mw);
  ASSERT_TRUE(err) << "the chain must end on refusal";
  EXPECT_EQ(err.message(), "rate limited");
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.Header("Content-Type"), "text/html");
  EXPECT_EQ(w.body(), "rate limited");
  // Refusals are not logged one by one: at most one summary a minute.
  ASSERT_LE(writer_.lines.size(), 1u);
  if (!writer_.lines.empty()) {
    EXPECT_TRUE(writer_.lines[0].starts_with(
        "warning|requests refused with 503 or 429 since the last such line: "))
        << writer_.lines[0];
  }
  // Taken after the first refusal, so a summary written by that one is already counted.
  const size_t logged = writer_.lines.size();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Serve(mw).err);
  EXPECT_EQ(writer_.lines.size(), logged) << "a flood of refusals writes nothing more";
}

}  // namespace
}  // namespace spacetally::server
