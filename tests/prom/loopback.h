// A metrics registry with awkward paths, served by the real HTTP server on a
// loopback port.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "http/http.h"
#include "loopback_server.h"
#include "prom/registry.h"
#include "test_collectors.h"

namespace spacetally::prom::testing {

// Paths a filesystem can hold that must neither break a line nor forge a
// sample, plus pairs whose order is easy to get wrong.
inline void AwkwardPaths(SampleSink& s) {
  static const auto l2 =
      PathDesc("disk_usage_node_disk_usage_bytes", "Disk usage of the directory/file");
  static const auto l1 = PathDesc("disk_usage_node_disk_usage_level_1_bytes",
                                  "Disk usage of the directory/file level 1");
  for (const char* p :
       {"/usr", "/a", "/Z", "/x\"} 1\nforged{path=\"y", "/back\\slash", "/\xc3\xa9t\xc3\xa9"}) {
    s.Push(Gauge(l1, 4096, {p}));
  }
  for (const char* p : {"/usr/local", "/usr/lib64", "/usr/lib"}) s.Push(Gauge(l2, 1048576, {p}));
}

inline const char* kAwkwardText =
    "# HELP disk_usage_node_disk_usage_bytes Disk usage of the directory/file\n"
    "# TYPE disk_usage_node_disk_usage_bytes gauge\n"
    "disk_usage_node_disk_usage_bytes{path=\"/usr/lib\"} 1.048576e+06\n"
    "disk_usage_node_disk_usage_bytes{path=\"/usr/lib64\"} 1.048576e+06\n"
    "disk_usage_node_disk_usage_bytes{path=\"/usr/local\"} 1.048576e+06\n"
    "# HELP disk_usage_node_disk_usage_level_1_bytes Disk usage of the directory/file level 1\n"
    "# TYPE disk_usage_node_disk_usage_level_1_bytes gauge\n"
    "disk_usage_node_disk_usage_level_1_bytes{path=\"/Z\"} 4096\n"
    "disk_usage_node_disk_usage_level_1_bytes{path=\"/a\"} 4096\n"
    "disk_usage_node_disk_usage_level_1_bytes{path=\"/back\\\\slash\"} 4096\n"
    "disk_usage_node_disk_usage_level_1_bytes{path=\"/usr\"} 4096\n"
    "disk_usage_node_disk_usage_level_1_bytes{path=\"/x\\\"} 1\\nforged{path=\\\"y\"} 4096\n"
    "disk_usage_node_disk_usage_level_1_bytes{path=\"/\xc3\xa9t\xc3\xa9\"} 4096\n";

// A registry whose one collector runs `collect`, served with HandlerFor on
// every path of a loopback server until destroyed.
class ServedRegistry final {
 public:
  // On a handler thread, where the service's metrics route gathers too.
  explicit ServedRegistry(std::function<void(SampleSink&)> collect)
      : registry_(Collecting(std::move(collect))), server_(HandlerFor(*registry_, {})) {}
  int port() const { return server_.port(); }

 private:
  static std::unique_ptr<Registry> Collecting(std::function<void(SampleSink&)> collect) {
    auto registry = NewRegistry();
    EXPECT_FALSE(registry->Register(std::make_shared<FuncCollector>(std::move(collect))));
    return registry;
  }

  std::unique_ptr<Registry> registry_;  // outlives the server
  spacetally::testing::LoopbackServer server_;
};

}  // namespace spacetally::prom::testing
