// A metrics registry with awkward paths, served by the real HTTP server on a
// loopback port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "http/http.h"
#include "prom/registry.h"
#include "support.h"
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

// Serves HandlerFor(registry) on every path of 127.0.0.1:port() until
// destroyed.
class MetricsServer final {
 public:
  explicit MetricsServer(std::function<void(SampleSink&)> collect)
      : registry_(NewRegistry()),
        port_(spacetally::testing::FreePort()),
        server_("127.0.0.1:" + std::to_string(port_), HandlerFor(*registry_, {})) {
    EXPECT_FALSE(registry_->Register(std::make_shared<FuncCollector>(std::move(collect))));
    thread_ = std::thread([this] { (void)server_.ListenAndServe(); });
    EXPECT_TRUE(spacetally::testing::WaitForPort(port_));
  }
  ~MetricsServer() {
    (void)server_.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    thread_.join();
  }
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  int port() const { return port_; }
  Registry& registry() { return *registry_; }

 private:
  std::unique_ptr<Registry> registry_;
  int port_;
  http::Server server_;
  std::thread thread_;
};

}  // namespace spacetally::prom::testing
