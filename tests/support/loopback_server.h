// The in-process server of the tests: a real http::Server on a free loopback
// port, serving on a thread of its own for the life of the fixture.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "base/error.h"
#include "http/http.h"

namespace spacetally::testing {

class LoopbackServer final {
 public:
  // Where the handler is called. The service calls its multiplexer on the I/O
  // thread and hands blocking work on itself (as a metrics handler does);
  // most test handlers simply block, so they run on a handler thread.
  enum class Thread { kHandler, kIo };

  // Serves `handler` on 127.0.0.1 and waits until the port accepts
  // connections (a failure to do so fails the test).
  explicit LoopbackServer(http::Handler handler, http::ServerOptions options = {},
                          Thread thread = Thread::kHandler);
  // Shuts the server down, unless the test already did, and joins it.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  http::Server& server() { return *server_; }
  // Waits for ListenAndServe to return (after the test's own Shutdown) and
  // hands over its result.
  Error Join();

 private:
  int port_ = 0;
  std::atomic<bool> ended_{false};  // ListenAndServe has returned
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  Error result_;
};

}  // namespace spacetally::testing
