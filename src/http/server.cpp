// The server's inside: Beast parsing on a small pool of I/O threads, request
// handlers on threads of their own.
//
// A connection lives on its own strand. All of its state is touched only on
// that strand, except the socket while `handling_` is true: then the handler
// thread owns it and writes synchronously, and no strand code touches it
// until the handler thread posts AfterResponse.
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "base/event.h"
#include "http/handler_pool.h"
#include "http/http.h"
#include "logger/logger.h"

namespace spacetally::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Header block limit: 1 MiB, beyond which the client gets 431.
constexpr size_t kHeaderLimit = 1 << 20;
// Request bodies are read and dropped (no route reads one); past this the
// connection is not worth keeping.
constexpr std::uint64_t kBodyLimit = 8 << 20;
// A response up to this size goes out in one piece with Content-Length;
// beyond it the body is streamed.
constexpr size_t kBufferLimit = 4096;
constexpr int kIoThreads = 2;
// How long a closing connection keeps reading, so the client sees the last
// response instead of a reset caused by its own unread bytes.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

constexpr std::string_view kServerClosed = "http: Server closed";
constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

// A body type that counts nothing and keeps nothing: request bodies are
// drained so the connection can carry the next request.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

std::string ReasonPhrase(int code) {
  switch (code) {
    case 413:
      return "Request Entity Too Large";
    case 418:
      return "I'm a teapot";
    default:
      break;
  }
  std::string_view r = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  if (r == "<unknown-status>") return "status code " + std::to_string(code);
  return std::string(r);
}

bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// Field names are tokens and values may not break the line: whatever a
// handler puts there must not split the response.
bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

void AppendFieldValue(std::string& out, std::string_view value) {
  for (char c : value) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
}

// The plain reply to a request that never reached a handler.
std::string ProtocolErrorReply(int status) {
  std::string text = std::to_string(status) + " " + ReasonPhrase(status);
  return "HTTP/1.1 " + text +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

Error SysError(std::string_view op, std::string_view what, const beast::error_code& ec) {
  std::string reason =
      ec.category() == boost::system::system_category() ? ErrnoText(ec.value()) : ec.message();
  std::string text(op);
  if (!what.empty()) text.append(" ").append(what);
  return Error::FromErrno(ec.category() == boost::system::system_category() ? ec.value() : 0,
                          text + ": " + reason);
}

// Fills path and raw_query from the request-target.
bool ParseTarget(std::string_view target, Request& r) {
  if (target == "*") return true;
  auto u = target.starts_with('/') ? boost::urls::parse_origin_form(target)
                                   : boost::urls::parse_absolute_uri(target);
  if (!u) return false;
  r.path = u->path();
  if (u->has_query()) r.raw_query = std::string(u->encoded_query());
  return true;
}

// A connection's byte stream: the TCP socket itself, or TLS over it. Meets
// the stream concepts Beast's reads and Asio's writes ask for.
// Not final: Asio tells executors from streams by deriving from the type.
class Stream {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit Stream(tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }
  bool tls() const { return tls_.has_value(); }
  ssl::stream<tcp::socket&>& tls_stream() { return *tls_; }
  void StartTls(std::shared_ptr<ssl::context> context) {
    context_ = std::move(context);
    tls_.emplace(socket_, *context_);
  }

  template <class MutableBuffers, class ReadHandler>
  void async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
    if (tls_) {
      tls_->async_read_some(buffers, std::forward<ReadHandler>(handler));
    } else {
      socket_.async_read_some(buffers, std::forward<ReadHandler>(handler));
    }
  }
  template <class ConstBuffers, class WriteHandler>
  void async_write_some(const ConstBuffers& buffers, WriteHandler&& handler) {
    if (tls_) {
      tls_->async_write_some(buffers, std::forward<WriteHandler>(handler));
    } else {
      socket_.async_write_some(buffers, std::forward<WriteHandler>(handler));
    }
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    return tls_ ? tls_->write_some(buffers, ec) : socket_.write_some(buffers, ec);
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    return tls_ ? tls_->write_some(buffers) : socket_.write_some(buffers);
  }

 private:
  // In this order, so the TLS state goes before its context and the socket.
  tcp::socket socket_;
  std::shared_ptr<ssl::context> context_;
  std::optional<ssl::stream<tcp::socket&>> tls_;
};

}  // namespace

class Conn;

struct ServerCore {
  ServerCore(std::string address, Handler handler, ServerOptions options)
      : address(std::move(address)), handler(std::move(handler)), options(std::move(options)) {}

  void StartAccept();
  void OnAccept(const beast::error_code& ec, tcp::socket socket);
  void BeginShutdown();
  void Stop();

  // Constant after construction.
  const std::string address;
  const Handler handler;
  const ServerOptions options;

  // Declared first so it is destroyed last: sockets and timers below need
  // their services alive.
  asio::io_context ioc{kIoThreads};
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{accept_strand};  // used on accept_strand
  asio::steady_timer accept_retry{accept_strand};
  std::chrono::milliseconds accept_backoff{0};  // used on accept_strand
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;  // started by ListenAndServe, joined by Stop

  OneShotEvent done;                 // serving ended: Shutdown or a listener failure
  std::atomic<bool> closing{false};  // set once Shutdown begins

  std::mutex mu;
  std::condition_variable idle_cv;
  bool shutting_down = false;              // guarded by mu
  bool started = false;                    // guarded by mu
  size_t active = 0;                       // guarded by mu: requests in handlers
  std::vector<std::weak_ptr<Conn>> conns;  // guarded by mu
  size_t prune_at = 64;                    // guarded by mu
  Error serve_error;                       // guarded by mu

  // Reset by Stop before the I/O threads end: joins every handler thread.
  std::optional<HandlerPool> pool{std::in_place};
};

// The response of one request, written synchronously on the handler thread.
class Writer final : public ResponseWriter {
 public:
  Writer(Stream& socket, std::string remote, bool head, bool http11, bool keep_alive,
         const std::atomic<bool>& closing)
      : socket_(socket),
        remote_(std::move(remote)),
        head_(head),
        http11_(http11),
        keep_alive_(keep_alive),
        closing_(closing) {}

  Header& header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    // Interim responses are not supported; the final status follows.
    if (status >= 100 && status < 200) return;
    if (status < 100 || status > 999) {
      logger::Errorf("http: invalid WriteHeader code {}", status);
      status = 500;
    }
    status_ = status;
    sent_header_ = header_;
  }

  Error Write(std::string_view data) override {
    if (failed_) return failed_;
    if (status_ == 0) WriteHeader(200);
    if (!BodyAllowed(status_))
      return Error("http: request method or response status code does not allow body");
    if (data.empty()) return {};
    if (buf_.size() + data.size() <= kBufferLimit) {
      buf_.append(data);
      return {};
    }
    if (!header_sent_) {
      chunked_ = http11_ && !head_;
      if (!chunked_ && !head_)
        keep_alive_ = false;  // the end of the body is the end of the connection
      QueueHead(std::nullopt);
    }
    SendBody(buf_, data, false);
    buf_.clear();
    return failed_;
  }

  // Completes the response; returns whether the connection may carry another
  // request.
  bool Finish() {
    if (failed_) return false;
    if (status_ == 0) WriteHeader(200);
    if (!header_sent_) {
      size_t length = BodyAllowed(status_) ? buf_.size() : 0;
      QueueHead(BodyAllowed(status_) ? std::optional<size_t>(length) : std::nullopt);
      // Head and body leave in one write: two small writes would meet
      // Nagle's algorithm and the client's delayed ACK.
      (void)Send({asio::buffer(buf_.data(), head_ ? 0 : length)});
    } else {
      SendBody(buf_, {}, true);
    }
    return !failed_ && keep_alive_;
  }

 private:
  // Builds the status line and header fields; they go out with the next send.
  void QueueHead(std::optional<size_t> content_length) {
    header_sent_ = true;
    if (closing_.load()) keep_alive_ = false;
    for (const std::string& v : sent_header_.Values("Connection")) {
      if (beast::iequals(v, "close")) keep_alive_ = false;
    }
    std::string& head = pending_head_;
    head = "HTTP/1.1 " + std::to_string(status_) + " " + ReasonPhrase(status_) + "\r\n";
    for (const auto& [name, value] : sent_header_.fields()) {
      if (!ValidFieldName(name) || beast::iequals(name, "Content-Length") ||
          beast::iequals(name, "Transfer-Encoding") || beast::iequals(name, "Connection")) {
        continue;
      }
      head.append(name).append(": ");
      AppendFieldValue(head, value);
      head.append("\r\n");
    }
    if (!sent_header_.Has("Date")) head.append("Date: ").append(HttpDate()).append("\r\n");
    if (content_length)
      head.append("Content-Length: ").append(std::to_string(*content_length)).append("\r\n");
    if (chunked_) head.append("Transfer-Encoding: chunked\r\n");
    if (!keep_alive_) {
      head.append("Connection: close\r\n");
    } else if (!http11_) {
      head.append("Connection: keep-alive\r\n");
    }
    head.append("\r\n");
  }

  // Sends body bytes a+b (with any queued head); `last` ends a chunked body.
  void SendBody(std::string_view a, std::string_view b, bool last) {
    size_t n = head_ ? 0 : a.size() + b.size();
    if (!chunked_ || (n == 0 && !last)) {
      (void)Send({asio::buffer(a.data(), n == 0 ? 0 : a.size()),
                  asio::buffer(b.data(), n == 0 ? 0 : b.size())});
      return;
    }
    char size_line[32];
    int len = n == 0 ? 0 : std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    std::string_view tail = n == 0 ? "0\r\n\r\n" : last ? "\r\n0\r\n\r\n" : "\r\n";
    (void)Send({asio::buffer(size_line, static_cast<size_t>(len)), asio::buffer(a.data(), a.size()),
                asio::buffer(b.data(), b.size()), asio::buffer(tail.data(), tail.size())});
  }

  // Records the first failure in failed_; returns whether this send worked.
  bool Send(std::initializer_list<asio::const_buffer> buffers) {
    if (failed_) return false;
    std::array<asio::const_buffer, 5> all;
    size_t count = 0, bytes = 0;
    if (!pending_head_.empty()) all[count++] = asio::buffer(pending_head_);
    for (const auto& b : buffers) {
      if (b.size() > 0 && count < all.size()) all[count++] = b;
    }
    for (size_t i = 0; i < count; ++i) bytes += all[i].size();
    if (bytes == 0) return true;
    beast::error_code ec;
    asio::write(socket_, std::span(all.data(), count), ec);
    pending_head_.clear();
    if (ec) failed_ = SysError("write", remote_, ec);
    return !ec;
  }

  Stream& socket_;
  const std::string remote_;
  const bool head_;
  const bool http11_;
  bool keep_alive_;
  const std::atomic<bool>& closing_;

  Header header_;
  Header sent_header_;  // snapshot taken by WriteHeader
  int status_ = 0;
  bool header_sent_ = false;
  bool chunked_ = false;
  std::string buf_;
  std::string pending_head_;  // built by QueueHead, sent by the next Send
  Error failed_;
};

class Conn final : public std::enable_shared_from_this<Conn> {
 public:
  Conn(ServerCore& srv, tcp::socket socket, std::string remote)
      : srv_(srv),
        socket_(std::move(socket)),
        linger_(socket_.get_executor()),
        remote_(std::move(remote)) {}

  auto executor() { return socket_.get_executor(); }

  void Start() {
    std::shared_ptr<ssl::context> context;
    try {
      if (srv_.options.on_connection) srv_.options.on_connection();
      if (srv_.options.tls_context) {
        context = srv_.options.tls_context();
        if (!context) return Close();
      }
    } catch (const std::exception& e) {
      logger::Errorf("http: setting up connection from {}: {}", remote_, e.what());
      return Close();
    }
    if (!context) return ReadRequest();
    socket_.StartTls(std::move(context));
    // A client that connects and never finishes its hello would otherwise
    // hold the connection for ever.
    linger_.expires_after(srv_.options.handshake_timeout);
    linger_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && !self->handshake_done_) self->Close();
    });
    socket_.tls_stream().async_handshake(
        ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
          if (self->closed_) return;
          if (ec) {
            // Scanners, wrong protocols and refused certificates end here.
            logger::Debugf("http: TLS handshake error from {}: {}", self->remote_, ec.message());
            return self->Close();
          }
          self->handshake_done_ = true;
          self->linger_.cancel();
          self->ReadRequest();
        });
  }

  // Shutdown: a connection without a request in a handler goes at once.
  void CloseIfIdle() {
    if (!handling_) Close();
  }

 private:
  void ReadRequest() {
    // An idle connection should not hold on to the room a large request
    // once needed (up to the 1 MiB header limit).
    if (buf_.size() == 0 && buf_.capacity() > 64 * 1024) buf_.shrink_to_fit();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    bhttp::async_read_header(
        socket_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (closed_) return;
    if (ec) return OnReadError(ec);
    const auto& req = parser_->get();
    if (req.version() < 10 || req.version() > 19) return SendErrorAndClose(505);
    if (parser_->is_done()) return OnRequest();
    auto read_body = [self = shared_from_this()] {
      bhttp::async_read(self->socket_, self->buf_, *self->parser_,
                        [self](beast::error_code ec, size_t) {
                          if (self->closed_) return;
                          if (ec) return self->OnReadError(ec);
                          self->OnRequest();
                        });
    };
    if (req.version() >= 11 && beast::iequals(req[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue),
                        [self = shared_from_this(), read_body](beast::error_code ec, size_t) {
                          if (self->closed_) return;
                          if (ec) return self->Close();
                          read_body();
                        });
      return;
    }
    read_body();
  }

  void OnReadError(const beast::error_code& ec) {
    if (ec == bhttp::error::header_limit) return SendErrorAndClose(431);
    if (ec == bhttp::error::body_limit) return SendErrorAndClose(413);
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return SendErrorAndClose(400);
    }
    // The client went away or the socket was closed by Shutdown.
    Close();
  }

  void OnRequest() {
    auto& msg = parser_->get();
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    if (!ParseTarget(req->target, *req)) return SendErrorAndClose(400);
    for (const auto& field : msg) req->header.Add(field.name_string(), field.value());
    req->remote_address = remote_;
    bool head = msg.method() == bhttp::verb::head;
    bool http11 = msg.version() >= 11;
    bool keep_alive = msg.keep_alive();

    handling_ = true;
    {
      std::lock_guard lock(srv_.mu);
      ++srv_.active;
    }
    srv_.pool->Run([self = shared_from_this(), req, head, http11, keep_alive] {
      self->Serve(*req, head, http11, keep_alive);
    });
  }

  // On a handler thread.
  void Serve(const Request& req, bool head, bool http11, bool keep_alive) {
    Writer w(socket_, remote_, head, http11, keep_alive, srv_.closing);
    bool keep = false;
    try {
      srv_.handler(w, req);
      keep = w.Finish();
    } catch (const std::exception& e) {
      // The response may be half sent; the only safe end is to close
      // (keep stays false).
      logger::Errorf("http: panic serving {}: {}", remote_, e.what());
    } catch (...) {
      logger::Errorf("http: panic serving {}: unknown exception", remote_);
    }
    {
      std::lock_guard lock(srv_.mu);
      --srv_.active;
    }
    srv_.idle_cv.notify_all();
    srv_.pool->ReturningSoon();
    asio::post(executor(), [self = shared_from_this(), keep] { self->AfterResponse(keep); });
  }

  void AfterResponse(bool keep) {
    handling_ = false;
    if (closed_) return;
    if (!keep || srv_.closing.load()) return GracefulClose();
    ReadRequest();
  }

  void SendErrorAndClose(int status) {
    auto reply = std::make_shared<std::string>(ProtocolErrorReply(status));
    asio::async_write(
        socket_, asio::buffer(*reply),
        [self = shared_from_this(), reply](beast::error_code, size_t) { self->GracefulClose(); });
  }

  // Half-close, then drain what the client still sends for a short while:
  // closing with unread input would reset the connection and could destroy
  // the response before the client reads it.
  void GracefulClose() {
    if (closed_) return;
    linger_.expires_after(kLingerTime);
    linger_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Close();
    });
    if (socket_.tls()) {
      // close_notify, then wait (bounded by the timer) for the client's,
      // which also reads what it still sends.
      socket_.tls_stream().async_shutdown(
          [self = shared_from_this()](beast::error_code) { self->Close(); });
      return;
    }
    beast::error_code ignored;
    socket_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    drain_ = std::make_unique<char[]>(kDrainSize);
    Drain();
  }

  void Drain() {
    socket_.async_read_some(asio::buffer(drain_.get(), kDrainSize),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (self->closed_) return;
                              if (ec) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    linger_.cancel();
    beast::error_code ignored;
    socket_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket_.socket().close(ignored);
  }

  static constexpr size_t kDrainSize = 4096;

  ServerCore& srv_;
  Stream socket_;
  asio::steady_timer linger_;  // the handshake deadline, later the closing linger
  const std::string remote_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<DiscardBody>> parser_;
  std::unique_ptr<char[]> drain_;
  bool handling_ = false;  // a handler thread owns the socket
  bool handshake_done_ = false;
  bool closed_ = false;
};

void ServerCore::StartAccept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void ServerCore::OnAccept(const beast::error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || closing.load()) return;
  if (ec) {
    // Running out of descriptors or memory passes; keep serving after a
    // pause instead of spinning or giving up.
    const int e = ec.value();
    bool temporary = ec.category() == boost::system::system_category() &&
                     (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM ||
                      e == ECONNABORTED || e == EINTR || e == EAGAIN || e == EPROTO || e == EPERM);
    if (!temporary) {
      {
        std::lock_guard lock(mu);
        serve_error = SysError("accept tcp", address, ec);
      }
      done.Close();
      return;
    }
    accept_backoff =
        std::min(std::chrono::milliseconds(1000),
                 accept_backoff.count() == 0 ? std::chrono::milliseconds(5) : accept_backoff * 2);
    logger::Errorf("http: Accept error: {}; retrying in {}ms", SysError("accept", "", ec).message(),
                   accept_backoff.count());
    accept_retry.expires_after(accept_backoff);
    accept_retry.async_wait([this](beast::error_code wec) {
      if (!wec && !closing.load()) StartAccept();
    });
    return;
  }
  accept_backoff = std::chrono::milliseconds(0);
  beast::error_code rec;
  // Responses are written whole; waiting to coalesce them only adds latency.
  socket.set_option(tcp::no_delay(true), rec);
  tcp::endpoint remote = socket.remote_endpoint(rec);
  auto conn =
      std::make_shared<Conn>(*this, std::move(socket), rec ? std::string() : EndpointText(remote));
  {
    std::lock_guard lock(mu);
    if (shutting_down) return;  // the socket closes with conn
    if (conns.size() >= prune_at) {
      std::erase_if(conns, [](const std::weak_ptr<Conn>& c) { return c.expired(); });
      prune_at = std::max<size_t>(64, conns.size() * 2);
    }
    conns.push_back(conn);
  }
  asio::post(conn->executor(), [conn] { conn->Start(); });
  StartAccept();
}

void ServerCore::BeginShutdown() {
  std::vector<std::weak_ptr<Conn>> list;
  bool listening;
  {
    std::lock_guard lock(mu);
    shutting_down = true;
    closing.store(true);
    list.swap(conns);
    listening = started;
  }
  if (listening) {
    // Closed before serving is reported as ended, so once ListenAndServe has
    // returned no connection can get in.
    std::promise<void> closed;
    asio::post(accept_strand, [this, &closed] {
      beast::error_code ignored;
      acceptor.close(ignored);
      accept_retry.cancel();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  done.Close();
  for (auto& weak : list) {
    if (auto conn = weak.lock()) asio::post(conn->executor(), [conn] { conn->CloseIfIdle(); });
  }
}

void ServerCore::Stop() {
  BeginShutdown();
  // Handlers are done (or the caller accepted to wait for them); their
  // threads go first because they post back to the I/O threads.
  pool.reset();
  work.reset();
  ioc.stop();
  for (std::thread& t : io_threads) t.join();
  io_threads.clear();
}

struct Server::Impl final : ServerCore {
  using ServerCore::ServerCore;
};

Server::Server(std::string address, Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(address), std::move(handler), std::move(options))) {}

Server::~Server() { impl_->Stop(); }

Error Server::ListenAndServe() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.shutting_down) return Error::FromErrno(ESHUTDOWN, std::string(kServerClosed));
    if (s.started) return Error("http: server is already serving");
  }
  // A write to a peer that has gone must fail with EPIPE, not end the
  // process. Asio sends with MSG_NOSIGNAL; this also covers any other write.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string& address = s.address;
  std::string prefix = "listen tcp " + address;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return Error(prefix + ": address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']'))
      return Error(prefix + ": address " + address + ": missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error(prefix + ": address " + address + ": too many colons in address");
  } else if (host.find_first_of("[]") != std::string::npos) {
    return Error(prefix + ": address " + address + ": unexpected '[' in address");
  }

  tcp::endpoint endpoint;
  beast::error_code ec;
  tcp::resolver resolver(s.ioc);
  if (host.empty()) {
    // All interfaces, IPv4 included through the dual-stack socket.
    auto results = resolver.resolve("::", port, tcp::resolver::passive, ec);
    if (ec) return Error(prefix + ": unknown port " + port);
    endpoint = results.begin()->endpoint();
  } else {
    auto results = resolver.resolve(host, port,
                                    tcp::resolver::passive | tcp::resolver::address_configured, ec);
    if (ec || results.empty()) {
      return Error("listen tcp: lookup " + host + ": " +
                   (ec ? ec.message() : std::string("no such host")));
    }
    // Like most servers, prefer IPv4 for a name with both kinds of address.
    endpoint = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        endpoint = r.endpoint();
        break;
      }
    }
    prefix = "listen tcp " + EndpointText(endpoint);
  }

  std::unique_lock lock(s.mu);
  if (s.shutting_down) return Error::FromErrno(ESHUTDOWN, std::string(kServerClosed));
  tcp::acceptor& a = s.acceptor;
  if (a.open(endpoint.protocol(), ec) && host.empty()) {
    // A host without IPv6: all interfaces means all IPv4 interfaces.
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    a.open(endpoint.protocol(), ec);
  }
  if (ec) return SysError(prefix + ": socket", "", ec);
  if (host.empty() && endpoint.address().is_v6()) a.set_option(asio::ip::v6_only(false), ec);
  a.set_option(asio::socket_base::reuse_address(true), ec);
  beast::error_code ignored;
  if (a.bind(endpoint, ec)) {
    a.close(ignored);
    return SysError(prefix + ": bind", "", ec);
  }
  if (a.listen(asio::socket_base::max_listen_connections, ec)) {
    a.close(ignored);
    return SysError(prefix + ": listen", "", ec);
  }
  s.started = true;
  s.work.emplace(s.ioc.get_executor());
  for (int i = 0; i < kIoThreads; ++i) s.io_threads.emplace_back([&s] { s.ioc.run(); });
  asio::post(s.accept_strand, [&s] { s.StartAccept(); });
  lock.unlock();
  s.done.Wait();
  lock.lock();
  if (s.serve_error) return s.serve_error;
  return Error::FromErrno(ESHUTDOWN, std::string(kServerClosed));
}

Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  s.BeginShutdown();
  std::unique_lock lock(s.mu);
  if (!s.idle_cv.wait_until(lock, deadline, [&] { return s.active == 0; })) {
    return Error::FromErrno(ETIMEDOUT, std::string(kDeadlineExceeded));
  }
  return {};
}

bool Server::IsServerClosed(const Error& err) {
  return err && err.errnum() == ESHUTDOWN && err.message() == kServerClosed;
}

bool Server::IsDeadlineExceeded(const Error& err) {
  return err && err.errnum() == ETIMEDOUT && err.message() == kDeadlineExceeded;
}

}  // namespace spacetally::http
