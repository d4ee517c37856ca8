/*
 * Runs an http::Server on a thread of its own: the constructor returns once the port accepts
 * connections or the wait has failed, and the thread is joined by Join or the destructor.
 */
#include "loopback_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "support.h"

namespace spacetally::testing {

LoopbackServer::LoopbackServer(http::Handler handler, http::ServerOptions options, Thread thread)
    : server_(std::make_unique<http::Server>(
          // Port 0: the kernel picks a free one, so parallel tests cannot
          // collide; it is read back once bound.
          "127.0.0.1:0",
          thread == Thread::kIo ? std::move(handler) : http::Blocking(std::move(handler)),
          std::move(options))) {
  thread_ = std::thread([this] {
    result_ = server_->ListenAndServe();
    ended_.store(true);
  });
  EXPECT_TRUE(PollUntil([&] { return server_->Port() != 0 || ended_.load(); }))
      << "the server did not bind";
  port_ = server_->Port();
  EXPECT_TRUE(WaitForPort(port_)) << "nothing listens on loopback port " << port_;
}

LoopbackServer::~LoopbackServer() {
  if (thread_.joinable()) {
    (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    thread_.join();
  }
}

// Returns only once ListenAndServe has ended. The join makes the thread's write to result_ visible
// here and leaves thread_ unjoinable, so the destructor then skips its shutdown.
Error LoopbackServer::Join() {
  thread_.join();
  return result_;
}

}  // namespace spacetally::testing
