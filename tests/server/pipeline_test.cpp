// The metrics route's middleware chain, driven through ServeHTTP.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "prom/registry.h"
#include "response_recorder.h"
#include "server/server.h"

namespace spacetally::server {
namespace {

using RecordingWriter = testing::ResponseRecorder;

// Each middleware records its name as it runs, so `ran` shows both the order and where the chain
// stopped. The reply is built by Fail from r.error, which must therefore be set before it.
TEST(PipelineTest, FailingMiddlewareEndsTheChainWithItsReply) {
  Server s("spacetally", "1.0.0", prom::NewRegistry());
  std::vector<std::string> ran;
  s.Use({[&](Request&) { ran.push_back("first"); },
         [&](Request& r) {
           ran.push_back("limit");
           r.error = Error("rate limited");
           r.response.header().Set("Content-Type", "text/plain");  // Fail replaces it
           r.Fail(429);
         },
         [&](Request&) { ran.push_back("never"); }});
  RecordingWriter w;
  http::Request req;
  req.method = "GET";
  req.path = "/metrics";
  s.ServeHTTP(w, req);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "limit"}));
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.Header("Content-Type"), "text/html");
  EXPECT_EQ(w.body(), "rate limited") << "the error's text, no line end";
}

TEST(PipelineTest, MiddlewareThatEndsTheChainSilentlyAnswersNothingItself) {
  Server s("spacetally", "1.0.0", prom::NewRegistry());
  // Only the error is set and Fail is not called: that is enough to stop the chain, but nothing is
  // written to the response.
  s.Use({[](Request& r) { r.error = Error("stop"); }});
  RecordingWriter w;
  http::Request req;
  s.ServeHTTP(w, req);
  EXPECT_FALSE(w.wrote()) << "the HTTP layer then answers 200 with an empty body";
  EXPECT_EQ(w.body(), "");
}

TEST(PipelineTest, PassingChainReachesTheMetricsHandler) {
  Server s("spacetally", "1.0.0", prom::NewRegistry());
  int calls = 0;
  // Leaves the error unset, so the chain goes on to the handler.
  s.Use({[&](Request&) { ++calls; }});
  RecordingWriter w;
  http::Request req;
  req.method = "GET";
  req.path = "/metrics";
  s.ServeHTTP(w, req);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(w.status(), 200);
  // With start 0, rfind can match only at the very beginning, so a result of 0 means "starts
  // with"; whatever follows the charset is accepted.
  EXPECT_EQ(w.Header("Content-Type").rfind("text/plain; version=0.0.4; charset=utf-8", 0), 0u);
}

}  // namespace
}  // namespace spacetally::server
