// A Server on a free loopback port, serving on a thread of its own for the
// life of the fixture. The handler runs on a handler thread, where it may
// block, unless `on_io_thread` asks for it to be called on the I/O thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "http/http.h"
#include "support.h"

namespace spacetally::http::testing {

class TestServer final {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {}, bool on_io_thread = false)
      : port_(spacetally::testing::FreePort()),
        server_(std::make_unique<Server>(
            "127.0.0.1:" + std::to_string(port_),
            on_io_thread ? std::move(handler) : Blocking(std::move(handler)), options)) {
    thread_ = std::thread([this] { result_ = server_->ListenAndServe(); });
    EXPECT_TRUE(spacetally::testing::WaitForPort(port_));
  }
  ~TestServer() {
    if (thread_.joinable()) {
      (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      thread_.join();
    }
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  Server& server() { return *server_; }
  // Waits for ListenAndServe to return and hands over its result.
  Error Join() {
    thread_.join();
    return result_;
  }

 private:
  int port_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Error result_;
};

}  // namespace spacetally::http::testing
