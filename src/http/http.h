// A small HTTP/1.1 server on Boost.Beast with the request multiplexer the
// service's routes rely on.
//
// Threading: connections are read and parsed asynchronously on a small pool of
// I/O threads, so an idle keep-alive connection costs no thread. The handler
// is called on an I/O thread and must not block there: whatever answers from
// memory (a health document, a page, a redirect, a refusal) is complete when
// the handler returns, and the layer sends it without tying up any thread.
// Work that may block (a metrics request runs a whole filesystem scan) is
// handed on with ResponseWriter::RunBlocking to one of a bounded set of
// handler threads, where it writes its response synchronously (or leaves a
// shared body, ResponseWriter::WriteShared, for the I/O threads to send,
// so that a client that does not read holds no thread). When every
// handler thread is busy, or the kernel refuses a new one, that request gets
// 503 and its connection closes; other requests go on being answered. Short
// checks that come before the answer (a password hash) run with
// ResponseWriter::RunCheck on a few threads of their own, so they never take
// a handler thread.
//
// Nothing a client sends, and no exception a handler throws, ends the
// process: a request over a limit gets its 4xx and a close, an exception
// becomes that connection's 500 reply (or its close, when the response has
// begun) and one warning in the log.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace boost::asio::ssl {
class context;
}

namespace spacetally::http {

// Header fields with case-insensitive names, in insertion order.
class Header final {
 public:
  // The first value of the field, or "" when absent.
  std::string Get(std::string_view name) const;
  // Every value of the field (several lines of the same name).
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// An incoming request as handlers see it. Owned by the HTTP layer; valid for
// the duration of the handler call.
struct Request {
  std::string method;     // as sent ("GET", "POST", ...)
  std::string target;     // the request-target as sent ("/a/../b?x=1", "*")
  std::string path;       // the URL path, percent-decoded; empty for "*"
  std::string raw_query;  // the query after "?", as sent, without the "?"
  Header header;
  std::string remote_address;
};

// Writes the response of one request. Used by one thread at a time.
//
// The layer frames the body itself: a body that stays within a few KiB goes
// out with Content-Length when the handler returns; a longer one is streamed
// (chunked for HTTP/1.1, ended by closing the connection for HTTP/1.0).
// Content-Length, Transfer-Encoding and Connection fields set by a handler
// are replaced by the layer's own ("Connection: close" is honoured); "Date"
// is added. A HEAD request gets the header fields only.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response header fields; changes after the status was sent are ignored.
  virtual Header& header() = 0;
  // Sends the status line and the header fields; later calls do nothing.
  virtual void WriteHeader(int status) = 0;
  // Sends body bytes, first sending status 200 when no status was sent.
  // Fails once the client has gone away; every later call fails too.
  virtual Error Write(std::string_view data) = 0;
  // Continues this response with `work` on a handler thread, where it may
  // block, once the current handler has returned; the request stays valid
  // until `work` returns. Call it at most once, before anything is written.
  // A writer that is already on a thread that may block runs `work` at once.
  virtual void RunBlocking(std::function<void(ResponseWriter&)> work) { work(*this); }
  // Runs `check` on one of the server's check threads (see ServerOptions),
  // once the current handler has returned, and then continues the response
  // with the work it returns on an I/O thread, as a handler would: answering
  // from memory or handing on with RunBlocking. For short CPU-bound work
  // (a password hash) that must neither hold an I/O thread nor wait behind
  // scans. When the check threads have no room for this client, `refused`
  // continues the response instead, at once. The request stays valid until
  // the continuation returns. Call it at most once, before anything is
  // written. A writer on a thread that may block runs both steps at once.
  virtual void RunCheck(std::function<std::function<void(ResponseWriter&)>()> check,
                        std::function<void(ResponseWriter&)> refused) {
    (void)refused;
    check()(*this);
  }

  // A body built once and sent by any number of responses, unchanged: its
  // bytes and the lengths of the writes that made them, in order (a
  // streamed body is framed as those writes would frame it). The bytes live
  // in memory mapped for them alone, so that they go back to the system
  // when the body goes, whatever the allocator would have kept of them.
  class SharedBody {
   public:
    SharedBody() = default;
    ~SharedBody();
    SharedBody(const SharedBody&) = delete;
    SharedBody& operator=(const SharedBody&) = delete;
    // Adds one write; false when no memory could be mapped for it.
    bool Append(std::string_view piece);
    std::string_view bytes() const { return {data_, size_}; }
    const std::vector<size_t>& writes() const { return writes_; }

   private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t mapped_ = 0;
    std::vector<size_t> writes_;
  };
  // Writes `body` as Write would write each of its pieces, without copying
  // it: the response holds it until it is sent. On a handler thread what
  // is left of the response then goes out from the I/O threads once the
  // work returns, so that no handler thread waits for a client to read.
  virtual Error WriteShared(std::shared_ptr<const SharedBody> body);

  // Tells RunWhenReady how its work takes a handler thread: `queue` true
  // when the work only answers from what was waited for and may wait for a
  // thread to come free; false when it does long work itself and, as with
  // RunBlocking, is refused with 503 when no thread is free.
  using Ready = std::function<void(bool queue)>;
  // Continues this response with `work` once `wait` has called the Ready it
  // is handed (from any thread, once, possibly before `wait` returns). In
  // between the request holds no thread at all. Same rules as RunBlocking
  // otherwise. A writer that may block waits for `wait` on its own thread.
  virtual void RunWhenReady(std::function<void(Ready)> wait,
                            std::function<void(ResponseWriter&)> work);
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// A handler that runs `handler` on a handler thread (see RunBlocking).
Handler Blocking(Handler handler);

// The standard error reply: "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the status, and text plus a line end.
void ReplyError(ResponseWriter& w, std::string_view text, int status);

// 404 with the body "404 page not found\n" in the form of ReplyError.
void NotFound(ResponseWriter& w, const Request& r);

// Path-pattern request multiplexer.
// - A pattern without a trailing "/" matches only that path; one with it
//   matches every path below it. The most specific pattern wins: exact before
//   prefix, longer prefix before shorter.
// - The path is cleaned first (repeated "/" collapsed, "." and ".." resolved,
//   a trailing "/" kept); a path that changes is redirected with 301 to the
//   cleaned path plus the query.
// - A path that, with "/" appended, equals a prefix pattern is redirected
//   with 301 to that pattern.
// - The target "*": OPTIONS gets an empty 200, anything else 400.
// Patterns are registered during set-up only; serving reads them without locks.
class ServeMux final {
 public:
  // Refuses an empty pattern, one not starting with "/", and a duplicate.
  Error Handle(std::string pattern, Handler handler);
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
};

struct ServerOptions {
  // Handler threads for RunBlocking: requests beyond this many at once get 503.
  size_t handler_threads = 4;
  // Called for each accepted connection before anything is read from it.
  std::function<void()> on_connection{};
  // When set, every connection speaks TLS: it handshakes with the context
  // this returns for it (called once per connection) before its first
  // request. A handshake that does not finish within handshake_timeout, or
  // fails, closes the connection; nothing reaches a handler.
  std::function<std::shared_ptr<boost::asio::ssl::context>()> tls_context{};
  std::chrono::milliseconds handshake_timeout{10'000};
  // Threads for RunCheck, apart from the handler threads, and how many
  // checks may wait for them; beyond that a check is refused (see
  // CheckPool). Two threads keep a password flood to two processors' worth
  // of hashing; sixteen waiting checks are under a second of waiting at the
  // usual cost.
  size_t check_threads = 2;
  size_t check_queue = 16;
  // A connection that has not begun a request within this time is closed: a
  // fresh one, or one kept alive after a response (nginx's keepalive_timeout).
  std::chrono::milliseconds idle_timeout{75'000};
  // A request header must be complete within this time of its first byte,
  // or the client gets 408 and the connection closes (nginx's
  // client_header_timeout).
  std::chrono::milliseconds header_timeout{60'000};
  // A response write that moves no byte for this long closes the connection
  // and frees its thread (nginx's send_timeout).
  std::chrono::milliseconds write_timeout{60'000};
  // Connections open at once; 0 for no limit. At the limit, a client waiting
  // to be accepted makes the server close the connection that has waited
  // longest for a request (idle, or still sending its header); accepting
  // resumes as soon as a connection closes. Scans need the descriptors
  // above the limit.
  size_t max_connections = 0;
  // Bytes the request buffers of all connections may hold together. Past it
  // the connection holding the most is refused with 431: one header may be
  // 1 MiB, but a thousand half-sent ones must not take a gigabyte.
  size_t request_memory = 64 << 20;
  // Called (on any thread) when much memory has just been freed, so that it
  // can go back to the system: half the connections open at a peak of at
  // least a few dozen have closed (a wave has passed), or the buffer of an
  // answer of a megabyte or more was let go (sent, or dropped when its
  // reader stopped reading).
  std::function<void()> on_memory_freed{};
};

// The HTTP server. One per process; ListenAndServe runs on the run task and
// Shutdown on the main task.
//
// Owns its listener, connections and threads. Destroying it waits for
// handlers still running; a process that abandons hung handlers after
// Shutdown must end without destroying it.
class Server final {
 public:
  // `address` is "host:port" with the host possibly empty (all interfaces)
  // or a bracketed IPv6 literal.
  Server(std::string address, Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves until Shutdown. Returns an error for which
  // IsServerClosed() is true once Shutdown has been called; any other error
  // (a failed bind: "listen tcp 127.0.0.1:8080: bind: address already in use";
  // a port outside 0 to 65535: "listen tcp: address 65536: invalid port")
  // ends serving.
  Error ListenAndServe();

  // Stops accepting, closes idle connections and waits until every request in
  // progress has been answered or the deadline passes. Returns an error with
  // IsDeadlineExceeded() true in the latter case. Requests still running are
  // abandoned (their connections are closed when the process ends).
  Error Shutdown(std::chrono::steady_clock::time_point deadline);

  // The port the listener is bound to (the one the kernel chose for port
  // 0), once ListenAndServe has bound it; 0 until then. Any thread.
  int Port() const;

  static bool IsServerClosed(const Error& err);
  static bool IsDeadlineExceeded(const Error& err);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace spacetally::http
