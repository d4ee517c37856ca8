// The server's inside: Beast parsing and the answers that need no thread on a
// small pool of I/O threads, blocking handlers on a bounded HandlerPool.
//
// A connection lives on its own strand. All of its state is touched only on
// that strand, except the stream while `handling_` is true: then a handler
// thread owns it and writes synchronously, and no strand code touches it
// until the handler thread posts AfterResponse.
//
// Every completion handler runs inside Guard, so an exception (Beast's field
// container, an allocation, a handler) ends only its own connection; the I/O
// threads also catch what might slip past that and keep running.
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "base/event.h"
#include "base/strings.h"
#include "http/check_pool.h"
#include "http/handler_pool.h"
#include "http/http.h"
#include "logger/logger.h"

namespace spacetally::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;  // NOLINT(readability-identifier-naming): as Asio names it

// Header block limit: 1 MiB, beyond which the client gets 431.
constexpr size_t kHeaderLimit = 1 << 20;
// One header line, with any continuation lines: Beast's field container
// throws at 64 KiB, so a longer field is refused with 431 before it gets
// there.
constexpr size_t kFieldLimit = 64000;
// While a body is read, bytes wait unparsed only for a complete chunk-size
// line (with its extensions) or the whole trailer. Past this the request
// gets 413. It also keeps every trailer field below the container's ceiling.
constexpr size_t kChunkHeadLimit = 32 << 10;
// Request bodies are read and dropped (no route reads one); past this the
// connection is not worth keeping.
constexpr std::uint64_t kBodyLimit = 8 << 20;
constexpr size_t kReadSize = 64 << 10;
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
  struct value_type {};  // NOLINT(readability-identifier-naming): named by Beast
  class reader {         // NOLINT(readability-identifier-naming): named by Beast
   public:
    template <bool IsRequest, class Fields>
    reader(bhttp::header<IsRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

using RequestParser = bhttp::request_parser<DiscardBody>;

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

std::string SafeFieldValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// The bytes Beast's serializer makes of a message: the header alone, or the
// whole message.
template <class Body>
std::string Serialize(bhttp::response<Body>& msg, bool header_only) {
  bhttp::response_serializer<Body> sr(msg);
  sr.split(header_only);
  std::string out;
  beast::error_code ec;
  while (!ec && !(header_only ? sr.is_header_done() : sr.is_done())) {
    size_t n = 0;
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (asio::const_buffer b : beast::buffers_range_ref(buffers))
        out.append(static_cast<const char*>(b.data()), b.size());
      n = beast::buffer_bytes(buffers);
    });
    sr.consume(n);
  }
  return out;
}

// The plain reply to a request that never reached a handler.
std::string ProtocolErrorReply(int status) {
  std::string text = std::to_string(status) + " " + ReasonPhrase(status);
  bhttp::response<bhttp::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(status));
  res.reason(ReasonPhrase(status));
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = text;  // ended by the close, so no Content-Length
  return Serialize(res, false);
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

// "host:port", the target form that only CONNECT may use.
bool IsAuthorityForm(std::string_view target) {
  auto a = boost::urls::parse_authority(target);
  return a && a->has_port() && !a->has_userinfo() && !a->port().empty();
}

// A Host value names one host, with an optional port, or is empty (RFC 9112
// section 3.2). A comma is what two Host fields folded into one look like
// ("a, b"), and no host name holds one.
bool IsOneHost(std::string_view value) {
  if (value.empty()) return true;
  if (value.find(',') != std::string_view::npos) return false;
  auto a = boost::urls::parse_authority(value);
  return a && !a->has_userinfo();
}

// What tells one client from another when they compete for the check
// threads: the address without the port. An IPv6 client usually holds a
// whole /64, so that prefix counts as one client.
std::string ClientKey(std::string_view remote) {
  size_t colon = remote.rfind(':');
  std::string_view host = remote.substr(0, colon == std::string_view::npos ? remote.size() : colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  asio::ip::address addr = asio::ip::make_address(host, ec);
  if (ec) return std::string(host);
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  if (addr.is_v6()) {
    asio::ip::address_v6::bytes_type bytes = addr.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return addr.to_string();
}

// Fills path and raw_query from the request-target. A CONNECT to an
// authority has no path, so no route takes it.
bool ParseTarget(std::string_view target, bool connect, Request& r) {
  if (target == "*") return true;
  if (connect && IsAuthorityForm(target)) return true;
  auto u = target.starts_with('/') ? boost::urls::parse_origin_form(target)
                                   : boost::urls::parse_absolute_uri(target);
  if (!u) return false;
  r.path = u->path();
  if (u->has_query()) r.raw_query = std::string(u->encoded_query());
  return true;
}

// Watches a header block as it arrives, so that what can never become a
// request is refused at once instead of after the whole block:
// - a method that is not a token (a TLS ClientHello, binary noise), and a
//   request line without an HTTP version (HTTP/0.9), get 400;
// - a line longer than kFieldLimit, counting continuation lines with the
//   field they continue, gets 431.
// Stops at the empty line that ends the block, so body bytes are never
// looked at.
class HeadScanner final {
 public:
  // Scans what was added to `block` since the last call; the status to
  // refuse the request with, or 0.
  // One pass over the header bytes with its states inline: the hot loop of every
  // request. Splitting it is left to the rework of connection handling.
  // NOLINTNEXTLINE(readability-function-cognitive-complexity)
  int Scan(std::string_view block) {
    for (; pos_ < block.size() && !done_; ++pos_) {
      char c = block[pos_];
      if (c == '\n') {
        if (line_ > 0 && !request_line_) {
          request_line_ = true;
          std::string_view line = block.substr(0, pos_);
          if (line.ends_with('\r')) line.remove_suffix(1);
          size_t space = line.rfind(' ');
          if (space == std::string_view::npos || !line.substr(space + 1).starts_with("HTTP/"))
            return 400;
        } else if (line_ == 0 && request_line_) {
          done_ = true;
        }
        line_ = 0;
        continue;
      }
      if (c == '\r') continue;
      if (!request_line_ && !in_target_) {
        // Leading empty lines are allowed before the request line.
        if (c == ' ') {
          in_target_ = true;
        } else if (!IsTokenChar(c)) {
          return 400;
        }
      }
      if (line_ == 0 && c != ' ' && c != '\t') field_ = 0;
      ++line_;
      if (++field_ > kFieldLimit) return 431;
    }
    return 0;
  }

 private:
  static bool IsTokenChar(char c) {
    if (IsDigit(c) || IsAsciiLetter(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  }

  size_t pos_ = 0;
  size_t line_ = 0;            // bytes of the current line
  size_t field_ = 0;           // bytes of the current field, continuation lines included
  bool request_line_ = false;  // the request line has ended
  bool in_target_ = false;     // past the method
  bool done_ = false;
};

// The HTTP/1.1 rules a header must meet before its body is read (RFC 9112
// sections 3.2, 3.2.3 and 6.1); 0 when it does.
int CheckHead(const bhttp::request<DiscardBody>& req) {
  if (req.version() < 10 || req.version() > 19) return 505;
  size_t hosts = req.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return 400;
  if (hosts == 1 && !IsOneHost(req[bhttp::field::host])) return 400;
  if (req.method() != bhttp::verb::connect && IsAuthorityForm(req.target())) return 400;
  bool any = false, chunked = false, other = false;
  auto [first, last] = req.equal_range(bhttp::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    any = true;
    for (std::string_view coding : bhttp::token_list(field->value())) {
      // Chunked must be the last coding, applied once.
      if (chunked) return 400;
      if (beast::iequals(coding, "chunked")) {
        chunked = true;
      } else {
        other = true;
      }
    }
  }
  if (any && !chunked && !other) return 400;
  if (other) return 501;
  return 0;
}

// Where a response's bytes go: straight to the stream (on a handler thread)
// or into memory, for the I/O thread to send.
class Output {
 public:
  virtual ~Output() = default;
  virtual Error Send(std::span<const asio::const_buffer> buffers) = 0;
};

class MemoryOutput final : public Output {
 public:
  Error Send(std::span<const asio::const_buffer> buffers) override {
    for (const auto& b : buffers) data_.append(static_cast<const char*>(b.data()), b.size());
    return {};
  }
  std::string Take() { return std::exchange(data_, {}); }

 private:
  std::string data_;
};

template <class Stream>
class StreamOutput final : public Output {
 public:
  StreamOutput(Stream& stream, const std::string& remote) : stream_(stream), remote_(remote) {}
  Error Send(std::span<const asio::const_buffer> buffers) override {
    beast::error_code ec;
    asio::write(stream_, buffers, ec);
    if (ec) return SysError("write", remote_, ec);
    return {};
  }

 private:
  Stream& stream_;
  const std::string& remote_;
};

}  // namespace

Handler Blocking(Handler handler) {
  return [handler = std::move(handler)](ResponseWriter& w, const Request& r) {
    w.RunBlocking([&handler, &r](ResponseWriter& bw) { handler(bw, r); });
  };
}

struct ServerCore;

// What the server keeps of a connection: enough to close it at shutdown.
class Session {
 public:
  virtual ~Session() = default;
  // Closes the connection on its strand unless a request is being answered.
  virtual void PostCloseIfIdle() = 0;
};

struct ServerCore {
  ServerCore(std::string listen_address, Handler on_request, ServerOptions server_options)
      : address(std::move(listen_address)),
        handler(std::move(on_request)),
        options(server_options),
        pool(std::in_place, std::max<size_t>(1, server_options.handler_threads)),
        checks(std::in_place, server_options.check_threads, server_options.check_queue) {}

  void StartAccept();
  void OnAccept(const beast::error_code& ec, tcp::socket socket);
  void AcceptOne(const beast::error_code& ec, tcp::socket socket);
  void BeginShutdown();
  void Stop();
  void RunIo();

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
  bool shutting_down = false;                 // guarded by mu
  bool started = false;                       // guarded by mu
  size_t active = 0;                          // guarded by mu: requests being answered
  std::vector<std::weak_ptr<Session>> conns;  // guarded by mu
  size_t prune_at = 64;                       // guarded by mu
  Error serve_error;                          // guarded by mu

  // Reset by Stop before the I/O threads end: joins every handler thread.
  std::optional<HandlerPool> pool;
  // Reset by Stop before the pool: a check's continuation may hand on to it.
  std::optional<CheckPool> checks;
};

// The response of one request. Built on the I/O thread, where it writes into
// memory; a request handed on with RunBlocking continues on a handler thread,
// which points it at the stream and writes synchronously.
class Writer final : public ResponseWriter {
 public:
  Writer(Output& out, bool head, bool http11, bool keep_alive, const std::atomic<bool>& closing)
      : out_(&out), head_(head), http11_(http11), keep_alive_(keep_alive), closing_(closing) {}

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

  void RunBlocking(std::function<void(ResponseWriter&)> work) override {
    if (blocking_allowed_) return work(*this);
    blocking_ = std::move(work);
  }

  void RunCheck(std::function<std::function<void(ResponseWriter&)>()> check,
                std::function<void(ResponseWriter&)> refused) override {
    if (blocking_allowed_) return check()(*this);
    check_ = std::move(check);
    check_refused_ = std::move(refused);
  }

  // The work handed on by RunBlocking, if any.
  std::function<void(ResponseWriter&)> TakeBlocking() { return std::exchange(blocking_, {}); }

  // The check handed on by RunCheck, if any, and what answers in its place
  // when it is refused.
  std::function<std::function<void(ResponseWriter&)>()> TakeCheck(
      std::function<void(ResponseWriter&)>& refused) {
    refused = std::exchange(check_refused_, {});
    return std::exchange(check_, {});
  }

  // Moves the writer to a handler thread, writing to `out`.
  void SetOutput(Output& out) {
    out_ = &out;
    blocking_allowed_ = true;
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
      Send(std::array{asio::const_buffer(buf_.data(), head_ ? 0 : length)});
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
    bhttp::response<bhttp::empty_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(status_));
    res.reason(ReasonPhrase(status_));
    for (const auto& [name, value] : sent_header_.fields()) {
      if (!ValidFieldName(name) || beast::iequals(name, "Content-Length") ||
          beast::iequals(name, "Transfer-Encoding") || beast::iequals(name, "Connection")) {
        continue;
      }
      res.insert(name, SafeFieldValue(value));
    }
    if (!sent_header_.Has("Date")) res.set(bhttp::field::date, HttpDate());
    if (content_length) res.content_length(*content_length);
    if (chunked_) res.chunked(true);
    if (!keep_alive_) {
      res.set(bhttp::field::connection, "close");
    } else if (!http11_) {
      res.set(bhttp::field::connection, "keep-alive");
    }
    pending_head_ = Serialize(res, true);
  }

  // Sends body bytes a+b (with any queued head); `last` ends a chunked body.
  void SendBody(std::string_view a, std::string_view b, bool last) {
    size_t n = head_ ? 0 : a.size() + b.size();
    std::array data{asio::const_buffer(a.data(), n == 0 ? 0 : a.size()),
                    asio::const_buffer(b.data(), n == 0 ? 0 : b.size())};
    if (!chunked_ || (n == 0 && !last)) {
      Send(data);
    } else if (n == 0) {
      Send(bhttp::make_chunk_last());
    } else if (last) {
      Send(beast::buffers_cat(bhttp::make_chunk(data), bhttp::make_chunk_last()));
    } else {
      Send(bhttp::make_chunk(data));
    }
  }

  // Sends the queued head and `buffers` in one write; records the first
  // failure in failed_.
  template <class Buffers>
  void Send(const Buffers& buffers) {
    if (failed_) return;
    boost::container::small_vector<asio::const_buffer, 8> all;
    if (!pending_head_.empty()) all.push_back(asio::buffer(pending_head_));
    for (asio::const_buffer b : beast::buffers_range_ref(buffers)) {
      if (b.size() > 0) all.push_back(b);
    }
    if (all.empty()) return;
    failed_ = out_->Send(all);
    pending_head_.clear();
  }

  Output* out_;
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
  std::function<void(ResponseWriter&)> blocking_;
  std::function<std::function<void(ResponseWriter&)>()> check_;
  std::function<void(ResponseWriter&)> check_refused_;
  bool blocking_allowed_ = false;  // on a handler thread
  Error failed_;
};

using TlsStream = ssl::stream<tcp::socket>;

// One connection over a stream of type Stream: a plain TCP socket, or TLS
// over one. What depends on the stream is its start (Start: the TLS
// handshake) and its end (GracefulClose: TLS sends close_notify).
template <class Stream>
class Conn final : public Session, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  Conn(ServerCore& srv, tcp::socket socket, std::string remote,
       std::shared_ptr<ssl::context> context = nullptr)
      : srv_(srv),
        context_(std::move(context)),
        stream_(MakeStream(std::move(socket), context_.get())),
        linger_(stream_.get_executor()),
        remote_(std::move(remote)) {}

  auto executor() { return stream_.get_executor(); }

  void Start() {
    if constexpr (kTls) {
      Guard([&] { Handshake(); });
    } else {
      Guard([&] { ReadRequest(); });
    }
  }

  void PostCloseIfIdle() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      // Shutdown: a connection without a response in progress goes at once.
      if (!self->handling_ && !self->responding_) self->Close();
    });
  }

 private:
  // Runs one step of the connection; an exception ends only this
  // connection: with a 500 reply when nothing has been sent yet.
  template <class F>
  void Guard(F&& step) noexcept {
    try {
      step();
      return;
    } catch (const std::exception& e) {
      logger::Warnf("http: panic serving {}: {}", remote_, e.what());
    } catch (...) {
      logger::Warnf("http: panic serving {}: unknown exception", remote_);
    }
    try {
      if (responding_) EndResponse();
      if (!replied_ && !closed_) return SendErrorAndClose(500);
    } catch (...) {
    }
    Close();
  }

  static Stream MakeStream(tcp::socket socket, ssl::context* context) {
    if constexpr (kTls) {
      return Stream(std::move(socket), *context);
    } else {
      return socket;
    }
  }

  // A client that connects and never finishes its hello would otherwise
  // hold the connection for ever; so would one that stops halfway.
  void Handshake() {
    linger_.expires_after(srv_.options.handshake_timeout);
    linger_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec && !self->handshake_done_) self->Close();
    });
    stream_.async_handshake(ssl::stream_base::server,
                            [self = this->shared_from_this()](beast::error_code ec) {
                              self->Guard([&] { self->OnHandshake(ec); });
                            });
  }

  void OnHandshake(const beast::error_code& ec) {
    if (closed_) return;
    if (ec) {
      // Scanners, plain HTTP, old protocols and refused certificates end here.
      logger::Debugf("http: TLS handshake error from {}: {}", remote_, ec.message());
      return Close();
    }
    handshake_done_ = true;
    linger_.cancel();
    ReadRequest();
  }

  void ReadRequest() {
    // An idle connection should not hold on to the room a large request
    // once needed (up to the 1 MiB header limit).
    if (buf_.size() == 0 && buf_.capacity() > kReadSize) buf_.shrink_to_fit();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    // Not eager: the header's put stops at its end, so the body is parsed
    // in slices (see Parse) and only after CheckHead.
    scanner_ = HeadScanner();
    head_checked_ = false;
    replied_ = false;
    Parse();
  }

  // Feeds what is buffered to the parser and reads more until the request
  // is complete.
  // Parser states, limits and replies in one body until connection handling is
  // reworked around its time and memory limits.
  // NOLINTNEXTLINE(readability-function-cognitive-complexity)
  void Parse() {
    while (true) {
      if (!parser_->is_header_done()) {
        auto data = buf_.cdata();
        if (int status = scanner_.Scan({static_cast<const char*>(data.data()), data.size()}))
          return SendErrorAndClose(status);
      }
      // Once the header is in, the parser sees at most kChunkHeadLimit bytes
      // at a time: a chunk-size line or a trailer that does not fit is over
      // the limit even when the client sent all of it at once.
      auto data = buf_.cdata();
      bool sliced = parser_->is_header_done() && data.size() > kChunkHeadLimit;
      if (sliced) data = asio::const_buffer(data.data(), kChunkHeadLimit);
      beast::error_code ec = bhttp::error::need_more;
      size_t used = 0;
      if (data.size() > 0) {
        ec = {};
        used = parser_->put(data, ec);
        buf_.consume(used);
        if (!ec && used == 0 && !parser_->is_done()) ec = bhttp::error::need_more;
      }
      if (ec && ec != bhttp::error::need_more) return OnReadError(ec);
      if (parser_->is_header_done() && !head_checked_) {
        head_checked_ = true;
        if (int status = CheckHead(parser_->get())) return SendErrorAndClose(status);
        if (!parser_->is_done() && parser_->get().version() >= 11 &&
            beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
          return SendContinue();
        }
      }
      if (parser_->is_done()) return OnRequest();
      if (ec == bhttp::error::need_more) {
        if (parser_->is_header_done() && used == 0 && buf_.size() >= kChunkHeadLimit)
          return SendErrorAndClose(413);
        if (!sliced || used == 0) return ReadMore();
      }
    }
  }

  void ReadMore() {
    size_t room = beast::read_size(buf_, kReadSize);
    if (room == 0) return SendErrorAndClose(parser_->is_header_done() ? 413 : 431);
    stream_.async_read_some(buf_.prepare(room),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              self->Guard([&] {
                                if (self->closed_) return;
                                self->buf_.commit(n);
                                if (ec) return self->OnReadError(ec);
                                self->Parse();
                              });
                            });
  }

  void SendContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(kContinue),
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        self->Guard([&] {
                          if (self->closed_) return;
                          if (ec) return self->Close();
                          self->Parse();
                        });
                      });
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
    if (!ParseTarget(req->target, msg.method() == bhttp::verb::connect, *req))
      return SendErrorAndClose(400);
    for (const auto& field : msg) req->header.Add(field.name_string(), field.value());
    req->remote_address = remote_;

    BeginResponse();
    auto memory = std::make_shared<MemoryOutput>();
    auto w = std::make_shared<Writer>(*memory, msg.method() == bhttp::verb::head,
                                      msg.version() >= 11, msg.keep_alive(), srv_.closing);
    const Handler& handler = srv_.handler;
    const Request* r = req.get();
    Respond(std::move(req), std::move(memory), std::move(w),
            [&handler, r](ResponseWriter& rw) { handler(rw, *r); });
  }

  // Runs `work` (the handler, or what continues it after a check) on this
  // I/O thread, then sends what it answered or hands it on.
  void Respond(std::shared_ptr<Request> req, std::shared_ptr<MemoryOutput> memory,
               std::shared_ptr<Writer> w, const std::function<void(ResponseWriter&)>& work) {
    try {
      work(*w);
    } catch (const std::exception& e) {
      logger::Warnf("http: panic serving {}: {}", remote_, e.what());
      EndResponse();
      return SendErrorAndClose(500);
    } catch (...) {
      logger::Warnf("http: panic serving {}: unknown exception", remote_);
      EndResponse();
      return SendErrorAndClose(500);
    }
    if (auto blocking = w->TakeBlocking())
      return Offload(std::move(req), memory, w, std::move(blocking));
    std::function<void(ResponseWriter&)> refused;
    if (auto check = w->TakeCheck(refused))
      return Check(std::move(req), memory, w, std::move(check), std::move(refused));
    bool keep = w->Finish();
    auto out = std::make_shared<std::string>(memory->Take());
    replied_ = true;
    asio::async_write(stream_, asio::buffer(*out),
                      [self = this->shared_from_this(), out, keep](beast::error_code ec, size_t) {
                        self->Guard([&] {
                          self->EndResponse();
                          self->AfterResponse(keep && !ec);
                        });
                      });
  }

  // Runs `check` on a check thread and continues on this strand with what it
  // returns, or with `refused` when the check threads have no room for this
  // client. Nothing is read from the connection meanwhile.
  void Check(std::shared_ptr<Request> req, std::shared_ptr<MemoryOutput> memory,
             std::shared_ptr<Writer> w, std::function<std::function<void(ResponseWriter&)>()> check,
             std::function<void(ResponseWriter&)> refused) {
    auto resume = [self = this->shared_from_this(), req, memory,
                   w](std::function<void(ResponseWriter&)> next) {
      asio::post(self->executor(), [self, req, memory, w, next = std::move(next)] {
        self->Guard([&] { self->Respond(req, memory, w, next); });
      });
    };
    srv_.checks->Submit(
        ClientKey(remote_),
        [resume, check = std::move(check)] {
          std::function<void(ResponseWriter&)> next;
          try {
            next = check();
          } catch (...) {
            // Thrown where the response goes on, which turns it into a 500.
            next = [e = std::current_exception()](ResponseWriter&) { std::rethrow_exception(e); };
          }
          resume(std::move(next));
        },
        [resume, refused = std::move(refused)] { resume(refused); });
  }

  // Hands the response on to a handler thread, or refuses it with 503 when
  // none is free or none can be started.
  void Offload(std::shared_ptr<Request> req, std::shared_ptr<MemoryOutput> memory,
               std::shared_ptr<Writer> w, std::function<void(ResponseWriter&)> work) {
    // The handler thread's first touch of the stream cannot come before
    // handling_ is set: it posts back to this strand, which is busy here.
    Error err = srv_.pool->TryRun([self = this->shared_from_this(), req, memory, w, work] {
      self->Serve(*memory, *w, work);
    });
    if (!err) {
      handling_ = true;
      return;
    }
    if (!HandlerPool::IsBusy(err)) logger::Warnf("http: refusing {}: {}", remote_, err.message());
    EndResponse();
    SendErrorAndClose(503);
  }

  // On a handler thread.
  void Serve(MemoryOutput& memory, Writer& w, const std::function<void(ResponseWriter&)>& work) {
    StreamOutput<Stream> out(stream_, remote_);
    bool keep = false;
    try {
      // Whatever the handler wrote before handing on goes first.
      std::string early = memory.Take();
      w.SetOutput(out);
      if (early.empty() || !out.Send(std::array{asio::const_buffer(early.data(), early.size())})) {
        work(w);
        keep = w.Finish();
      }
    } catch (const std::exception& e) {
      // The response may be half sent; the only safe end is to close
      // (keep stays false).
      logger::Warnf("http: panic serving {}: {}", remote_, e.what());
    } catch (...) {
      logger::Warnf("http: panic serving {}: unknown exception", remote_);
    }
    {
      std::lock_guard lock(srv_.mu);
      --srv_.active;
    }
    srv_.idle_cv.notify_all();
    srv_.pool->ReturningSoon();
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), keep] {
      self->Guard([&] {
        self->handling_ = false;
        self->responding_ = false;
        self->AfterResponse(keep);
      });
    });
  }

  void BeginResponse() {
    responding_ = true;
    std::lock_guard lock(srv_.mu);
    ++srv_.active;
  }

  void EndResponse() {
    if (!responding_) return;
    responding_ = false;
    {
      std::lock_guard lock(srv_.mu);
      --srv_.active;
    }
    srv_.idle_cv.notify_all();
  }

  void AfterResponse(bool keep) {
    if (closed_) return;
    if (!keep || srv_.closing.load()) return GracefulClose();
    ReadRequest();
  }

  void SendErrorAndClose(int status) {
    if (closed_) return;
    replied_ = true;
    auto reply = std::make_shared<std::string>(ProtocolErrorReply(status));
    asio::async_write(stream_, asio::buffer(*reply),
                      [self = this->shared_from_this(), reply](beast::error_code, size_t) {
                        self->Guard([&] { self->GracefulClose(); });
                      });
  }

  // Half-close, then drain what the client still sends for a short while:
  // closing with unread input would reset the connection and could destroy
  // the response before the client reads it.
  void GracefulClose() {
    if (closed_) return;
    // What the request left buffered is of no more use.
    buf_ = beast::flat_buffer(kHeaderLimit + kReadSize);
    parser_.reset();
    if constexpr (kTls) {
      // close_notify, then wait (bounded by the timer) for the client's,
      // which also reads what it still sends.
      linger_.expires_after(kLingerTime);
      linger_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->Close();
      });
      stream_.async_shutdown(
          [self = this->shared_from_this()](beast::error_code) { self->Close(); });
      return;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).shutdown(tcp::socket::shutdown_send, ignored);
    linger_.expires_after(kLingerTime);
    linger_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->Close();
    });
    drain_ = std::make_unique<char[]>(kDrainSize);
    Drain();
  }

  void Drain() {
    beast::get_lowest_layer(stream_).async_read_some(
        asio::buffer(drain_.get(), kDrainSize),
        [self = this->shared_from_this()](beast::error_code ec, size_t) {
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
    auto& socket = beast::get_lowest_layer(stream_);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  static constexpr size_t kDrainSize = 4096;

  ServerCore& srv_;
  // Before the stream: the TLS state uses the context's callbacks to the end.
  const std::shared_ptr<ssl::context> context_;
  Stream stream_;
  asio::steady_timer linger_;  // the handshake deadline, then the closing linger
  const std::string remote_;
  // Bounded, so no part of a request can make it grow past the header limit.
  beast::flat_buffer buf_{kHeaderLimit + kReadSize};
  std::optional<RequestParser> parser_;
  HeadScanner scanner_;
  bool head_checked_ = false;
  std::unique_ptr<char[]> drain_;
  bool responding_ = false;  // a response is being produced or sent
  bool replied_ = false;     // bytes of a response to this request have been queued
  bool handling_ = false;    // a handler thread owns the stream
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
  try {
    AcceptOne(ec, std::move(socket));
  } catch (const std::exception& e) {
    // The connection is lost (its socket closes with it); serving goes on.
    logger::Warnf("http: Accept error: {}", e.what());
    StartAccept();
  }
}

void ServerCore::AcceptOne(const beast::error_code& ec, tcp::socket socket) {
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
  std::string remote_text = rec ? std::string() : EndpointText(remote);
  if (options.on_connection) options.on_connection();
  std::shared_ptr<Session> conn;
  std::function<void()> start;
  if (options.tls_context) {
    std::shared_ptr<ssl::context> context = options.tls_context();
    if (!context) return StartAccept();  // the socket closes here
    auto c = std::make_shared<Conn<TlsStream>>(*this, std::move(socket), std::move(remote_text),
                                               std::move(context));
    conn = c;
    start = [c] { asio::post(c->executor(), [c] { c->Start(); }); };
  } else {
    auto c = std::make_shared<Conn<tcp::socket>>(*this, std::move(socket), std::move(remote_text));
    conn = c;
    start = [c] { asio::post(c->executor(), [c] { c->Start(); }); };
  }
  {
    std::lock_guard lock(mu);
    if (shutting_down) return;  // the socket closes with conn
    if (conns.size() >= prune_at) {
      std::erase_if(conns, [](const std::weak_ptr<Session>& c) { return c.expired(); });
      prune_at = std::max<size_t>(64, conns.size() * 2);
    }
    conns.push_back(conn);
  }
  start();
  StartAccept();
}

void ServerCore::BeginShutdown() {
  std::vector<std::weak_ptr<Session>> list;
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
    if (auto conn = weak.lock()) conn->PostCloseIfIdle();
  }
}

// An exception that escapes a completion handler leaves io_context::run;
// the context stays usable, so the thread logs it and runs on.
void ServerCore::RunIo() {
  while (true) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      logger::Warnf("http: I/O thread: {}", e.what());
    } catch (...) {
      logger::Warnf("http: I/O thread: unknown exception");
    }
  }
}

void ServerCore::Stop() {
  BeginShutdown();
  // Handlers are done (or the caller accepted to wait for them); their
  // threads go first because they post back to the I/O threads.
  checks.reset();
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
    : impl_(std::make_unique<Impl>(std::move(address), std::move(handler), options)) {}

Server::~Server() { impl_->Stop(); }

// The accept loop and its refusals stay together until connection handling is
// reworked around descriptor reserves.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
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

  // The resolver would cut a number outside 0..65535 to 16 bits and listen
  // on another port than the one announced.
  if (!port.empty() && (port[0] == '-' || IsDigit(port[0]))) {
    long long value = -1;
    if (ParseNumber(port, &value) != ParseStatus::kOk || value < 0 || value > 65535)
      return Error("listen tcp: address " + port + ": invalid port");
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
  // The I/O threads start before the socket listens: once a client can
  // connect, the service runs every thread it runs when idle.
  auto stop_io = [&] {
    s.started = false;
    s.work.reset();
    s.ioc.stop();
    for (std::thread& t : s.io_threads) t.join();
    s.io_threads.clear();
    a.close(ignored);
  };
  s.started = true;
  s.work.emplace(s.ioc.get_executor());
  try {
    for (int i = 0; i < kIoThreads; ++i) s.io_threads.emplace_back([&s] { s.RunIo(); });
  } catch (const std::system_error& e) {
    // A task limit reached already: serving cannot start.
    stop_io();
    return Error::FromErrno(
        e.code().value(), prefix + ": cannot start an I/O thread: " + ErrnoText(e.code().value()));
  }
  if (a.listen(asio::socket_base::max_listen_connections, ec)) {
    stop_io();
    return SysError(prefix + ": listen", "", ec);
  }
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
