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
#include <poll.h>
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
#include <list>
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
#include "http/refusals.h"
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
// Clients accepted in a row before the acceptor waits its turn again.
constexpr int kAcceptBurst = 32;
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
  if (status == 503) res.set(bhttp::field::retry_after, kRetryAfterSeconds);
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
  // refuse the request with, or 0. One pass over the header bytes: the hot
  // loop of every request, and of a client sending a megabyte of header
  // that never ends, so field lines go a line at a time (memchr), not a
  // byte at a time.
  int Scan(std::string_view block) {
    while (pos_ < block.size() && !done_) {
      if (int status = request_line_ ? FieldLine(block) : RequestLineByte(block)) return status;
    }
    return 0;
  }

  // The parser took the first `n` bytes of the block out of the buffer:
  // the next Scan starts as much earlier. Without this, bytes as many as
  // the parser took of a header still coming would go unscanned, and a
  // field past the limit could reach Beast's field container.
  void Consumed(size_t n) { pos_ -= std::min(pos_, n); }

  // A line with nothing but CRs has been seen: the header may have ended.
  // Every "\r\n\r\n" ends such a line, so while this is false the parser
  // has nothing new to find.
  bool SawBlankLine() const { return blank_ || done_; }

 private:
  // One byte before the request line has ended: its method is checked.
  int RequestLineByte(std::string_view block) {
    const char c = block[pos_];
    int status = 0;
    if (c == '\n') {
      status = EndLine(block);
    } else if (c != '\r') {
      status = Byte(c);
    }
    if (status == 0) ++pos_;
    return status;
  }

  // The rest of a field line, or as much of it as has come: counted as Byte
  // counts each of its bytes (a CR counts for nothing).
  int FieldLine(std::string_view block) {
    const std::string_view rest = block.substr(pos_);
    const size_t end = rest.find('\n');
    const std::string_view bytes = rest.substr(0, end);
    if (line_ == 0) {
      const size_t first = bytes.find_first_not_of('\r');
      if (first != std::string_view::npos && bytes[first] != ' ' && bytes[first] != '\t')
        field_ = 0;
    }
    size_t counted = bytes.size();
    for (size_t cr = bytes.find('\r'); cr != std::string_view::npos; cr = bytes.find('\r', cr + 1))
      --counted;
    line_ += counted;
    field_ += counted;
    if (field_ > kFieldLimit) return 431;
    pos_ += bytes.size();
    if (end == std::string_view::npos) return 0;
    const int status = EndLine(block);
    ++pos_;
    return status;
  }

  // A line ends at pos_: the request line is checked, an empty line after it
  // ends the header.
  int EndLine(std::string_view block) {
    const size_t line = std::exchange(line_, 0);
    if (line == 0) blank_ = true;
    if (line > 0 && !request_line_) {
      request_line_ = true;
      std::string_view text = block.substr(0, pos_);
      if (text.ends_with('\r')) text.remove_suffix(1);
      const size_t space = text.rfind(' ');
      if (space == std::string_view::npos || !text.substr(space + 1).starts_with("HTTP/"))
        return 400;
    } else if (line == 0 && request_line_) {
      done_ = true;
    }
    return 0;
  }

  // A byte within a line: the method's, then a field's.
  int Byte(char c) {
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
    return ++field_ > kFieldLimit ? 431 : 0;
  }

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
  bool blank_ = false;  // a line of CRs only, the request line's leading ones included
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

// Writes from a handler thread, within a time limit: a client that stops
// reading must not hold the thread. The write fails once no byte has moved
// for `timeout`; `abort` then closes the connection on its strand.
//
// Over plain TCP the socket is written without blocking and polled while
// full, so a response that fits goes out at once from this thread, as a
// blocking write would. TLS records are written asynchronously and waited
// for, since the TLS engine cannot stop halfway through a record.
template <class Stream>
class StreamOutput final : public Output {
 public:
  StreamOutput(Stream& stream, const std::string& remote, std::chrono::milliseconds timeout,
               std::function<void()> abort)
      : stream_(stream), remote_(remote), timeout_(timeout), abort_(std::move(abort)) {}

  Error Send(std::span<const asio::const_buffer> buffers) override {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return SendPlain(buffers);
    } else {
      return SendAsync(buffers);
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  Error TimedOut() {
    abort_();
    return Error::FromErrno(ETIMEDOUT, "write " + remote_ + ": i/o timeout");
  }

  Error SendPlain(std::span<const asio::const_buffer> buffers) {
    beast::error_code ec;
    stream_.non_blocking(true, ec);
    if (ec) return SysError("write", remote_, ec);
    beast::buffers_suffix<std::span<const asio::const_buffer>> rest(buffers);
    while (beast::buffer_bytes(rest) > 0) {
      size_t n = stream_.write_some(rest, ec);
      rest.consume(n);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        pollfd p{stream_.native_handle(), POLLOUT, 0};
        int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
        if (ready == 0) return TimedOut();
        if (ready < 0 && errno != EINTR) return Error::Sys("poll", remote_, errno);
        continue;
      }
      if (ec) return SysError("write", remote_, ec);
    }
    return {};
  }

  Error SendAsync(std::span<const asio::const_buffer> buffers) {
    struct Progress {
      std::atomic<Clock::rep> last;
      std::promise<beast::error_code> done;
    };
    auto progress = std::make_shared<Progress>();
    progress->last = Clock::now().time_since_epoch().count();
    std::future<beast::error_code> done = progress->done.get_future();
    // Asio's write loop asks the completion condition after every partial
    // write: each call is progress.
    asio::async_write(
        stream_, buffers,
        [progress](const beast::error_code& ec, size_t) -> size_t {
          progress->last = Clock::now().time_since_epoch().count();
          return ec ? 0 : kWriteStep;
        },
        [progress](const beast::error_code& ec, size_t) { progress->done.set_value(ec); });
    bool aborted = false;
    while (done.wait_for(timeout_ / 4) != std::future_status::ready) {
      Clock::time_point last{Clock::duration(progress->last.load())};
      if (!aborted && Clock::now() - last >= timeout_) {
        aborted = true;
        abort_();
      }
    }
    beast::error_code ec = done.get();
    if (aborted) return Error::FromErrno(ETIMEDOUT, "write " + remote_ + ": i/o timeout");
    if (ec) return SysError("write", remote_, ec);
    return {};
  }

  static constexpr size_t kWriteStep = 64 << 10;
  Stream& stream_;
  const std::string& remote_;
  const std::chrono::milliseconds timeout_;
  const std::function<void()> abort_;
};

}  // namespace

void ResponseWriter::RunWhenReady(std::function<void(Ready)> wait,
                                  std::function<void(ResponseWriter&)> work) {
  // On a thread that may block: wait here.
  auto ready = std::make_shared<std::promise<void>>();
  wait([ready](bool) { ready->set_value(); });
  ready->get_future().wait();
  work(*this);
}

Handler Blocking(Handler handler) {
  return [handler = std::move(handler)](ResponseWriter& w, const Request& r) {
    w.RunBlocking([&handler, &r](ResponseWriter& bw) { handler(bw, r); });
  };
}

struct ServerCore;

// What the server keeps of a connection: enough to close it at shutdown, to
// make room at the connection limit, and to refuse it when request buffers
// take too much memory.
class Session {
 public:
  virtual ~Session() = default;
  // Closes the connection on its strand unless a request is being answered.
  virtual void PostCloseIfIdle() = 0;
  // Closes the connection on its strand if it is still waiting for a request.
  virtual void PostCloseIfWaiting() = 0;
  // Refuses the request being read with 431, if one still is, giving up its
  // buffer.
  virtual void PostRefuseForMemory() = 0;
  // Bytes its request buffer holds; any thread.
  virtual size_t RequestBytes() const = 0;
};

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
  std::vector<std::thread> io_threads;  // started by ListenAndServe, joined by Stop

  OneShotEvent done;                 // serving ended: Shutdown or a listener failure
  std::atomic<bool> closing{false};  // set once Shutdown begins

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

  void RunWhenReady(std::function<void(Ready)> wait,
                    std::function<void(ResponseWriter&)> work) override {
    if (blocking_allowed_) return ResponseWriter::RunWhenReady(std::move(wait), std::move(work));
    wait_ = std::move(wait);
    blocking_ = std::move(work);
  }

  // The work handed on by RunBlocking or RunWhenReady, if any, and what it
  // waits for first (empty for RunBlocking).
  std::function<void(ResponseWriter&)> TakeBlocking() { return std::exchange(blocking_, {}); }
  std::function<void(Ready)> TakeWait() { return std::exchange(wait_, {}); }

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
    // A client told to come back later is told when.
    if (status_ == 503 && !sent_header_.Has("Retry-After"))
      res.set(bhttp::field::retry_after, kRetryAfterSeconds);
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
  std::function<void(Ready)> wait_;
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
        deadline_(stream_.get_executor()),
        remote_(std::move(remote)) {
    MutexLock lock(srv_.table.mu);
    ++srv_.table.open;
    srv_.table.peak = std::max(srv_.table.peak, srv_.table.open);
    if (srv_.table.peak >= kDrainWave) srv_.table.wave = true;
  }

  ~Conn() override {
    GiveBackBuffer();
    bool resume = false;
    bool drained = false;
    {
      MutexLock lock(srv_.table.mu);
      if (listed_) srv_.table.waiting.erase(wait_it_);
      --srv_.table.open;
      if (!srv_.table.closed) {
        resume = std::exchange(srv_.table.paused, false);
        // A wave of connections has gone (a flood of handshakes or headers):
        // what they took goes back to the system, not only to the heap.
        if (srv_.table.wave && srv_.table.open * 2 <= srv_.table.peak) {
          drained = true;
          srv_.table.peak = srv_.table.open;
          if (srv_.table.open <= 1) srv_.table.wave = false;
        }
      }
    }
    if (resume) srv_.ResumeAccept();
    if (drained && srv_.options.on_memory_freed) srv_.options.on_memory_freed();
  }

  auto executor() { return stream_.get_executor(); }

  void Start() {
    Guard([&] {
      MarkWaiting();
      if constexpr (kTls) {
        Handshake();
      } else {
        ReadRequest();
      }
    });
  }

  void PostCloseIfIdle() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      // Shutdown: a connection without a response in progress goes at once.
      if (!self->handling_ && !self->responding_) self->Close();
    });
  }

  void PostCloseIfWaiting() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->waiting_) self->Close();
    });
  }

  void PostRefuseForMemory() override {
    const size_t bytes = held_.load();
    if (bytes == 0 || marked_.exchange(bytes) != 0) return;
    srv_.table.releasing += bytes;
    asio::post(stream_.get_executor(),
               [self = this->shared_from_this()] { self->Guard([&] { self->RefuseRead(431); }); });
  }

  size_t RequestBytes() const override { return marked_.load() != 0 ? 0 : held_.load(); }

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

  // Joins the connections waiting for a request, at the end: the oldest
  // are the first closed to make room at the connection limit.
  void MarkWaiting() {
    waiting_ = true;
    bool resume = false;
    {
      MutexLock lock(srv_.table.mu);
      if (listed_) srv_.table.waiting.erase(wait_it_);
      wait_it_ = srv_.table.waiting.insert(srv_.table.waiting.end(), this->weak_from_this());
      listed_ = true;
      // Accepting waits at the limit for a connection to close; one that
      // can be closed is here now.
      if (!srv_.table.closed) resume = std::exchange(srv_.table.paused, false);
    }
    if (resume) srv_.ResumeAccept();
  }

  void MarkBusy() {
    waiting_ = false;
    MutexLock lock(srv_.table.mu);
    if (listed_) srv_.table.waiting.erase(wait_it_);
    listed_ = false;
  }

  // Runs `expire` on the strand after `after`, unless the deadline is set
  // again or cleared first, or the connection closed.
  template <class F>
  void SetDeadline(std::chrono::milliseconds after, F expire) {
    const uint64_t gen = ++deadline_gen_;
    deadline_.expires_after(after);
    deadline_.async_wait([self = this->shared_from_this(), gen, expire](beast::error_code ec) {
      if (ec || self->closed_ || self->deadline_gen_ != gen) return;
      self->Guard([&] { expire(*self); });
    });
  }

  void ClearDeadline() {
    ++deadline_gen_;
    deadline_.cancel();
  }

  // Counts what the request buffer, and the fields the parser has taken
  // from an unfinished header, hold now towards the memory of all
  // connections.
  void AccountBuffer() {
    const size_t now = buf_.capacity() + fields_held_;
    const size_t before = held_.exchange(now);
    if (now >= before) {
      srv_.table.request_bytes += now - before;
    } else {
      srv_.table.request_bytes -= before - now;
    }
  }

  void GiveBackBuffer() {
    srv_.table.request_bytes -= held_.exchange(0);
    if (size_t m = marked_.exchange(0)) srv_.table.releasing -= m;
  }

  bool OverMemory() const {
    const size_t held = srv_.table.request_bytes.load();
    const size_t releasing = srv_.table.releasing.load();
    return held > releasing && held - releasing > srv_.options.request_memory;
  }

  // Ends the request being read with `status` (a timeout, or memory needed
  // elsewhere). A read in progress is cancelled first, since its buffer
  // cannot be given up under it; its completion sends the reply.
  void RefuseRead(int status) {
    if (closed_ || !waiting_) {
      if (size_t m = marked_.exchange(0)) srv_.table.releasing -= m;
      return;
    }
    if (!reading_) return Close();
    refusal_ = status;
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).cancel(ignored);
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
    AccountBuffer();
    if (!waiting_) MarkWaiting();
    request_started_ = false;
    SetDeadline(srv_.options.idle_timeout, [](Conn& c) { c.Close(); });
    parser_.emplace();
    fields_held_ = 0;
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    // Not eager: the header's put stops at its end, so the body is parsed
    // in slices (see Parse) and only after CheckHead.
    scanner_ = HeadScanner();
    awaiting_end_ = false;
    head_checked_ = false;
    replied_ = false;
    Parse();
  }

  // Feeds what is buffered to the parser and reads more until the request
  // is complete.
  void Parse() {
    if (!request_started_ && buf_.size() > 0) {
      // The first byte of a request: from now on its header (and body) has
      // a time limit, not the idle one.
      request_started_ = true;
      SetDeadline(srv_.options.header_timeout, [](Conn& c) { c.RefuseRead(408); });
    }
    while (ParseStep()) {
    }
  }

  // One pass of what is buffered through the scanner and the parser; false
  // once the connection has moved on (a reply, a read, the request).
  bool ParseStep() {
    if (!parser_->is_header_done()) {
      auto data = buf_.cdata();
      if (int status = scanner_.Scan({static_cast<const char*>(data.data()), data.size()})) {
        SendErrorAndClose(status);
        return false;
      }
    }
    bool sliced = false;
    size_t used = 0;
    const beast::error_code ec = Put(sliced, used);
    if (ec && ec != bhttp::error::need_more) {
      OnReadError(ec);
      return false;
    }
    if (parser_->is_header_done() && !head_checked_ && !HeadPasses()) return false;
    if (parser_->is_done()) {
      OnRequest();
      return false;
    }
    if (ec != bhttp::error::need_more) return true;
    if (parser_->is_header_done() && used == 0 && buf_.size() >= kChunkHeadLimit) {
      SendErrorAndClose(413);
      return false;
    }
    if (sliced && used > 0) return true;
    ReadMore();
    return false;
  }

  // Feeds the parser what is buffered; `used` is what it took. Once the
  // header is in, the parser sees at most kChunkHeadLimit bytes at a time
  // (`sliced`): a chunk-size line or a trailer that does not fit is over the
  // limit even when the client sent all of it at once.
  beast::error_code Put(bool& sliced, size_t& used) {
    auto data = buf_.cdata();
    sliced = parser_->is_header_done() && data.size() > kChunkHeadLimit;
    if (sliced) data = asio::const_buffer(data.data(), kChunkHeadLimit);
    used = 0;
    if (data.size() == 0 || AwaitingEnd(data.size())) return bhttp::error::need_more;
    beast::error_code ec;
    const bool in_header = !parser_->is_header_done();
    used = parser_->put(data, ec);
    // Fields taken out of the buffer before the header's end live on in
    // the parser (up to a read's worth per connection): they count too.
    if (in_header) fields_held_ = parser_->is_header_done() ? 0 : fields_held_ + used;
    buf_.consume(used);
    scanner_.Consumed(used);
    // Beast keeps the rest of an unfinished header and, from then on, only
    // looks for its end, a few bytes a step: the scanner already knows
    // when that may have come.
    awaiting_end_ = !parser_->is_header_done() && ec == bhttp::error::need_more && buf_.size() >= 3;
    if (!ec && used == 0 && !parser_->is_done()) ec = bhttp::error::need_more;
    return ec;
  }

  // True while asking the parser again would find no more than last time:
  // it waits for the header's end, no blank line has come since, and the
  // header limit is not reached yet. A client sending a megabyte of header
  // would otherwise have it searched twice.
  bool AwaitingEnd(size_t buffered) const {
    return awaiting_end_ && !scanner_.SawBlankLine() && buffered < kHeaderLimit;
  }

  // The header is in: checks it once. False when that answered (an error,
  // or 100 Continue before the body is read).
  bool HeadPasses() {
    head_checked_ = true;
    if (int status = CheckHead(parser_->get())) {
      SendErrorAndClose(status);
      return false;
    }
    if (!parser_->is_done() && parser_->get().version() >= 11 &&
        beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
      SendContinue();
      return false;
    }
    return true;
  }

  void ReadMore() {
    size_t room = beast::read_size(buf_, kReadSize);
    if (room == 0) return SendErrorAndClose(parser_->is_header_done() ? 413 : 431);
    // A header longer than a read gets the room of the longest one at once:
    // doubling towards it would copy it up to four times and leave blocks
    // of every size between in the allocator (a flood of such headers
    // peaked 20-40 MiB higher). A shorter header leaves most pages unwritten.
    if (!parser_->is_header_done() && buf_.capacity() >= kReadSize &&
        buf_.size() + room > buf_.capacity()) {
      buf_.reserve(kHeaderLimit + kReadSize);
    }
    auto into = buf_.prepare(room);
    AccountBuffer();
    if (OverMemory() && !srv_.RefuseLargest(this)) return SendErrorAndClose(431);
    reading_ = true;
    stream_.async_read_some(into,
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              self->Guard([&] {
                                self->reading_ = false;
                                if (self->closed_) return;
                                self->buf_.commit(n);
                                if (int status = std::exchange(self->refusal_, 0))
                                  return self->SendErrorAndClose(status);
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

    MarkBusy();
    ClearDeadline();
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
    if (auto handed_on = w->TakeBlocking()) {
      if (auto wait = w->TakeWait())
        return Park(std::move(req), memory, w, std::move(handed_on), wait);
      return Offload(std::move(req), memory, w, std::move(handed_on));
    }
    std::function<void(ResponseWriter&)> refused;
    if (auto check = w->TakeCheck(refused))
      return Check(std::move(req), memory, w, std::move(check), std::move(refused));
    bool keep = w->Finish();
    auto out = AnswerBuffer(memory->Take());
    replied_ = true;
    SetDeadline(srv_.options.write_timeout, [](Conn& c) { c.Close(); });
    asio::async_write(stream_, asio::buffer(*out),
                      [self = this->shared_from_this(), out, keep](beast::error_code ec, size_t) {
                        self->Guard([&] {
                          self->EndResponse();
                          self->AfterResponse(keep && !ec);
                        });
                      });
  }

  // The buffer of an answer being sent. A large one, once sent or dropped
  // (its reader stopped reading until the write limit), leaves megabytes
  // free in some thread's heap: they go back to the system then, not at the
  // next scrape, if any.
  std::shared_ptr<std::string> AnswerBuffer(std::string bytes) const {
    constexpr size_t kLargeAnswer = size_t{1} << 20;
    if (bytes.size() < kLargeAnswer || !srv_.options.on_memory_freed) {
      return std::make_shared<std::string>(std::move(bytes));
    }
    return {new std::string(std::move(bytes)),
            [freed = srv_.options.on_memory_freed](const std::string* s) {
              delete s;
              freed();
            }};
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
    Error err = srv_.RunTask(
        [self = this->shared_from_this(), req, memory, w, work] { self->Serve(*memory, *w, work); },
        false);
    if (!err) {
      handling_ = true;
      return;
    }
    Refused(err);
  }

  // Waits for `wait` to call its Ready without holding any thread, then
  // hands the response on as Offload does (queued for a thread or not, as
  // Ready says).
  void Park(std::shared_ptr<Request> req, std::shared_ptr<MemoryOutput> memory,
            std::shared_ptr<Writer> w, std::function<void(ResponseWriter&)> work,
            const std::function<void(ResponseWriter::Ready)>& wait) {
    // Nothing reads the connection until the response is done.
    handling_ = true;
    wait([self = this->shared_from_this(), req, memory, w, work](bool queue) {
      Error err = self->srv_.RunTask(
          [self, req, memory, w, work] { self->Serve(*memory, *w, work); }, queue);
      if (err) {
        asio::post(self->executor(), [self, err] { self->Guard([&] { self->Refused(err); }); });
      }
    });
  }

  // No handler thread for the response: 503 and a close.
  void Refused(const Error& err) {
    handling_ = false;
    if (HandlerPool::IsBusy(err)) {
      CountRefused(kRefusedBusy);
    } else {
      logger::Warnf("http: refusing {}: {}", remote_, err.message());
      CountRefused(kRefusedThread);
    }
    EndResponse();
    SendErrorAndClose(503);
  }

  // On a handler thread.
  void Serve(MemoryOutput& memory, Writer& w, const std::function<void(ResponseWriter&)>& work) {
    StreamOutput<Stream> out(stream_, remote_, srv_.options.write_timeout,
                             [self = this->shared_from_this()] {
                               asio::post(self->executor(), [self] { self->Close(); });
                             });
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
      MutexLock lock(srv_.mu);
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
    MutexLock lock(srv_.mu);
    ++srv_.active;
  }

  void EndResponse() {
    if (!responding_) return;
    responding_ = false;
    {
      MutexLock lock(srv_.mu);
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
    MarkBusy();
    SetDeadline(srv_.options.write_timeout, [](Conn& c) { c.Close(); });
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
    GiveBackBuffer();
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
    Drain();
  }

  // Drops what the client still sends without copying it anywhere (TCP's
  // MSG_TRUNC), until it stops, closes, or the linger ends.
  void Drain() {
    auto& socket = beast::get_lowest_layer(stream_);
    socket.async_wait(tcp::socket::wait_read,
                      [self = this->shared_from_this()](beast::error_code ec) {
                        if (self->closed_) return;
                        if (ec) return self->Close();
                        const int fd = beast::get_lowest_layer(self->stream_).native_handle();
                        for (int i = 0; i < kDrainReads; ++i) {
                          ssize_t n = ::recv(fd, nullptr, kDrainSize, MSG_TRUNC | MSG_DONTWAIT);
                          if (n > 0) continue;
                          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                          if (n < 0 && errno == EINTR) continue;
                          return self->Close();  // end of input, or an error
                        }
                        self->Drain();
                      });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    linger_.cancel();
    ClearDeadline();
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(stream_);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  static constexpr size_t kDrainSize = 1 << 20;
  static constexpr int kDrainReads = 16;  // per wake, so one client cannot hold the thread
  // Connections at once that make a wave: as they go, each time half of
  // them have gone, free memory is returned, down to the last.
  static constexpr size_t kDrainWave = 64;

  ServerCore& srv_;
  // Before the stream: the TLS state uses the context's callbacks to the end.
  const std::shared_ptr<ssl::context> context_;
  Stream stream_;
  asio::steady_timer linger_;    // the handshake deadline, then the closing linger
  asio::steady_timer deadline_;  // waiting for a request, reading one, or writing from the strand
  uint64_t deadline_gen_ = 0;
  const std::string remote_;
  // Bounded, so no part of a request can make it grow past the header limit.
  beast::flat_buffer buf_{kHeaderLimit + kReadSize};
  std::optional<RequestParser> parser_;
  HeadScanner scanner_;
  bool awaiting_end_ = false;  // the parser waits for the header's end (see Put)
  size_t fields_held_ = 0;     // bytes of an unfinished header's fields in the parser
  bool head_checked_ = false;
  bool responding_ = false;  // a response is being produced or sent
  bool replied_ = false;     // bytes of a response to this request have been queued
  bool handling_ = false;    // a handler thread owns the stream
  bool handshake_done_ = false;
  bool closed_ = false;
  bool waiting_ = false;          // waiting for a request (or its handshake); in the table's list
  bool request_started_ = false;  // a byte of the request being read has come
  bool reading_ = false;          // a read is in progress
  int refusal_ = 0;               // the status to refuse the request with once the read ends
  bool listed_ GUARDED_BY(srv_.table.mu) = false;
  std::list<std::weak_ptr<Session>>::iterator wait_it_ GUARDED_BY(srv_.table.mu);
  // Any thread.
  std::atomic<size_t> held_{0};    // buf_'s capacity and fields_held_, counted in the table
  std::atomic<size_t> marked_{0};  // counted in the table as being given up
};

Error ServerCore::RunTask(std::function<void()> task, bool queue) {
  MutexLock lock(pool_mu);
  if (pool_closed) return Error::FromErrno(ESHUTDOWN, std::string(kServerClosed));
  return queue ? pool->Enqueue(std::move(task)) : pool->TryRun(std::move(task));
}

void ServerCore::StartAccept() {
  if (options.max_connections > 0) {
    MutexLock lock(table.mu);
    if (table.open >= options.max_connections) {
      lock.unlock();
      // Another connection would take a descriptor the scans need: wait for
      // a client to knock, then make room for it.
      acceptor.async_wait(tcp::acceptor::wait_read,
                          [this](beast::error_code ec) { OnPending(ec); });
      return;
    }
  }
  // A client already waiting is taken at once, a few in a row: through the
  // completion queue each would wait for its turn behind one read of every
  // busy connection, and a crowd of clients sending megabytes of header
  // would keep the next one (a scrape, /healthz) in the backlog for seconds.
  if (accept_burst < kAcceptBurst && acceptor.non_blocking()) {
    beast::error_code ec;
    tcp::socket socket(asio::make_strand(ioc));
    acceptor.accept(socket, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      ++accept_burst;
      return OnAccept(ec, std::move(socket));
    }
  }
  accept_burst = 0;
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void ServerCore::OnPending(const beast::error_code& ec) {
  if (ec == asio::error::operation_aborted || closing.load()) return;
  std::shared_ptr<Session> oldest;
  bool paused_now = false;
  {
    MutexLock lock(table.mu);
    if (table.open >= options.max_connections) {
      // Resumed by the next connection to close, or to wait for a request.
      table.paused = true;
      paused_now = true;
      for (const auto& weak : table.waiting) {
        if ((oldest = weak.lock())) break;
      }
    }
  }
  if (oldest) {
    oldest->PostCloseIfWaiting();
  } else if (!paused_now) {
    StartAccept();
  }
}

void ServerCore::ResumeAccept() {
  asio::post(accept_strand, [this] {
    if (!closing.load()) StartAccept();
  });
}

bool ServerCore::RefuseLargest(const Session* self) {
  std::shared_ptr<Session> largest;
  size_t most = self->RequestBytes();
  {
    MutexLock lock(mu);
    for (const auto& weak : conns) {
      auto c = weak.lock();
      if (!c || c.get() == self) continue;
      size_t bytes = c->RequestBytes();
      if (bytes > most) {
        most = bytes;
        largest = std::move(c);
      }
    }
  }
  if (!largest) return false;
  largest->PostRefuseForMemory();
  return true;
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
        MutexLock lock(mu);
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
    MutexLock lock(mu);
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
    MutexLock lock(mu);
    shutting_down = true;
    closing.store(true);
    list.swap(conns);
    listening = started;
  }
  {
    MutexLock lock(table.mu);
    table.closed = true;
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
  {
    MutexLock lock(pool_mu);
    pool_closed = true;
  }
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

namespace {

// The host and port of a listen address, as Go's net package splits them.
struct HostPort {
  std::string host;  // without brackets; empty: every interface
  std::string port;
};

Result<HostPort> SplitListenAddress(const std::string& address) {
  const std::string prefix = "listen tcp " + address + ": address " + address;
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error(prefix + ": missing port in address");
  HostPort hp{address.substr(0, colon), address.substr(colon + 1)};
  if (hp.host.starts_with('[')) {
    if (!hp.host.ends_with(']')) return Error(prefix + ": missing ']' in address");
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  } else if (hp.host.find(':') != std::string::npos) {
    return Error(prefix + ": too many colons in address");
  } else if (hp.host.find_first_of("[]") != std::string::npos) {
    return Error(prefix + ": unexpected '[' in address");
  }
  // The resolver would cut a number outside 0..65535 to 16 bits and listen
  // on another port than the one announced.
  const std::string& port = hp.port;
  if (!port.empty() && (port[0] == '-' || IsDigit(port[0]))) {
    long long value = -1;
    if (ParseNumber(port, &value) != ParseStatus::kOk || value < 0 || value > 65535)
      return Error("listen tcp: address " + port + ": invalid port");
  }
  return hp;
}

// The endpoint to listen on; `prefix` (the start of error texts) then names
// it when a host was given.
Result<tcp::endpoint> ResolveListenAddress(tcp::resolver& resolver, const HostPort& hp,
                                           std::string& prefix) {
  beast::error_code ec;
  if (hp.host.empty()) {
    // All interfaces, IPv4 included through the dual-stack socket.
    auto results = resolver.resolve("::", hp.port, tcp::resolver::passive, ec);
    if (ec) return Error(prefix + ": unknown port " + hp.port);
    return results.begin()->endpoint();
  }
  auto results = resolver.resolve(hp.host, hp.port,
                                  tcp::resolver::passive | tcp::resolver::address_configured, ec);
  if (ec || results.empty()) {
    return Error("listen tcp: lookup " + hp.host + ": " +
                 (ec ? ec.message() : std::string("no such host")));
  }
  // Like most servers, prefer IPv4 for a name with both kinds of address.
  tcp::endpoint endpoint = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      endpoint = r.endpoint();
      break;
    }
  }
  prefix = "listen tcp " + EndpointText(endpoint);
  return endpoint;
}

}  // namespace

Error ServerCore::Listen(tcp::endpoint endpoint, bool any_host, const std::string& prefix) {
  beast::error_code ec;
  if (acceptor.open(endpoint.protocol(), ec) && any_host) {
    // A host without IPv6: all interfaces means all IPv4 interfaces.
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return SysError(prefix + ": socket", "", ec);
  if (any_host && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // StartAccept takes clients already waiting without blocking.
  acceptor.non_blocking(true, ec);
  beast::error_code ignored;
  if (acceptor.bind(endpoint, ec)) {
    acceptor.close(ignored);
    return SysError(prefix + ": bind", "", ec);
  }
  // The I/O threads start before the socket listens: once a client can
  // connect, the service runs every thread it runs when idle.
  started = true;
  work.emplace(ioc.get_executor());
  Error err;
  try {
    for (int i = 0; i < kIoThreads; ++i) io_threads.emplace_back([this] { RunIo(); });
  } catch (const std::system_error& e) {
    // A task limit reached already: serving cannot start.
    err = Error::FromErrno(e.code().value(),
                           prefix + ": cannot start an I/O thread: " + ErrnoText(e.code().value()));
  }
  if (!err && acceptor.listen(asio::socket_base::max_listen_connections, ec))
    err = SysError(prefix + ": listen", "", ec);
  if (err) {
    started = false;
    work.reset();
    ioc.stop();
    for (std::thread& t : io_threads) t.join();
    io_threads.clear();
    acceptor.close(ignored);
  }
  return err;
}

Error Server::ListenAndServe() {
  Impl& s = *impl_;
  {
    MutexLock lock(s.mu);
    if (s.shutting_down) return Error::FromErrno(ESHUTDOWN, std::string(kServerClosed));
    if (s.started) return Error("http: server is already serving");
  }
  // A write to a peer that has gone must fail with EPIPE, not end the
  // process. Asio sends with MSG_NOSIGNAL; this also covers any other write.
  std::signal(SIGPIPE, SIG_IGN);

  Result<HostPort> hp = SplitListenAddress(s.address);
  if (!hp.ok()) return hp.error();
  std::string prefix = "listen tcp " + s.address;
  tcp::resolver resolver(s.ioc);
  Result<tcp::endpoint> endpoint = ResolveListenAddress(resolver, *hp, prefix);
  if (!endpoint.ok()) return endpoint.error();

  MutexLock lock(s.mu);
  if (s.shutting_down) return Error::FromErrno(ESHUTDOWN, std::string(kServerClosed));
  if (Error err = s.Listen(*endpoint, hp->host.empty(), prefix)) return err;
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
  MutexLock lock(s.mu);
  if (!s.idle_cv.wait_until(lock, deadline, [&]() REQUIRES(s.mu) { return s.active == 0; })) {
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
