#include <gtest/gtest.h>

#include "http/http.h"
#include "http_client.h"
#include "support.h"
#include "test_server.h"

namespace spacetally::http {
namespace {

using spacetally::testing::Http;
using testing::Client;
using testing::TestServer;

TEST(ServerTest, Smoke) {
  TestServer s([](ResponseWriter& w, const Request& r) { (void)w.Write("hello " + r.method); });
  auto r = Http(s.port(), "GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello GET");
  EXPECT_EQ(r.Header("content-length"), "9");
  EXPECT_TRUE(r.HasHeader("date"));
}

}  // namespace
}  // namespace spacetally::http
