// What the parts of the HTTP server share: its options and handler, the I/O
// context and its threads, the acceptor's state, the table of connections
// and the handler and check pools. The acceptor's methods are in
// acceptor.cpp, the rest in server.cpp.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/event.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "http/check_pool.h"
#include "http/connection.h"
#include "http/handler_pool.h"
#include "http/http.h"
#include "http/net.h"

namespace spacetally::http {

constexpr int kIoThreads = 2;
// Clients accepted in a row before the acceptor waits its turn again.
constexpr int kAcceptBurst = 32;

constexpr std::string_view kServerClosed = "http: Server closed";
constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

// The connections open, for the limit on them and on the memory their
// request buffers take. In ServerCore before the I/O context, so that
// connections destroyed with the context can still sign off.
struct ConnTable {
  Mutex mu;
  size_t open GUARDED_BY(mu) = 0;
  size_t peak GUARDED_BY(mu) = 0;    // most open since memory was returned
  bool wave GUARDED_BY(mu) = false;  // a wave of connections came and has not all gone
  std::list<std::weak_ptr<Session>> waiting GUARDED_BY(mu);  // for a request, oldest first
  bool paused GUARDED_BY(mu) = false;                        // accepting waits for a close
  bool closed GUARDED_BY(mu) = false;                        // shutting down
  std::atomic<size_t> request_bytes{0};  // the request buffers of every connection
  std::atomic<size_t> releasing{0};      // of connections told to give theirs up
};

struct ServerCore {
  ServerCore(std::string listen_address, Handler on_request, ServerOptions server_options)
      : address(std::move(listen_address)),
        handler(std::move(on_request)),
        options(server_options),
        pool(std::in_place, std::max<size_t>(1, server_options.handler_threads)),
        checks(std::in_place, server_options.check_threads, server_options.check_queue) {}

  void StartAccept();
  // At the connection limit with a client waiting: makes room.
  void OnPending(const beast::error_code& ec);
  // Called by a connection that closed while accepting was paused.
  void ResumeAccept();
  // Refuses the connection holding the most request memory, unless it is
  // `self`; false when that is `self`.
  bool RefuseLargest(const Session* self);
  void OnAccept(const beast::error_code& ec, tcp::socket socket);
  void AcceptOne(const beast::error_code& ec, tcp::socket socket);
  void BeginShutdown();
  void Stop();
  void RunIo();
  // Opens, binds and listens on the acceptor, with the I/O threads running;
  // on failure everything is as before.
  Error Listen(tcp::endpoint endpoint, bool any_host, const std::string& prefix) REQUIRES(mu);
  // Runs `task` on a handler thread: queued for a free one, or refused when
  // none is free (see HandlerPool). Refused once the server has stopped.
  Error RunTask(std::function<void()> task, bool queue);

  // Constant after construction.
  const std::string address;
  const Handler handler;
  const ServerOptions options;

  ConnTable table;
  // Declared before everything but the table so it is destroyed last:
  // sockets and timers below need their services alive.
  asio::io_context ioc{kIoThreads};
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{accept_strand};  // used on accept_strand
  asio::steady_timer accept_retry{accept_strand};
  std::chrono::milliseconds accept_backoff{0};  // used on accept_strand
  int accept_burst = 0;  // accepted in a row without waiting; used on accept_strand
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<Thread> io_threads;  // started by ListenAndServe, joined by Stop

  OneShotEvent done;                 // serving ended: Shutdown or a listener failure
  std::atomic<bool> closing{false};  // set once Shutdown begins
  std::atomic<int> bound_port{0};    // set once the listener is bound

  Mutex mu;
  std::condition_variable_any idle_cv;
  bool shutting_down GUARDED_BY(mu) = false;
  bool started GUARDED_BY(mu) = false;
  size_t active GUARDED_BY(mu) = 0;  // requests being answered
  std::vector<std::weak_ptr<Session>> conns GUARDED_BY(mu);
  size_t prune_at GUARDED_BY(mu) = 64;
  Error serve_error GUARDED_BY(mu);

  // Reset by Stop before the I/O threads end: joins every handler thread.
  // A waiting response may ask for a thread at any time, from any thread:
  // RunTask checks pool_closed under pool_mu and uses the pool while it
  // holds it, so once Stop has set it nothing but the pool's own threads
  // touches the pool.
  Mutex pool_mu;
  bool pool_closed GUARDED_BY(pool_mu) = false;
  std::optional<HandlerPool> pool;
  // Reset by Stop before the pool: a check's continuation may hand on to it.
  std::optional<CheckPool> checks;
};

}  // namespace spacetally::http
