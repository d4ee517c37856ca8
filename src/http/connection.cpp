#include "http/connection.h"

// Beast parsing and the answers that need no thread on a small pool of I/O
// threads, blocking handlers on a bounded HandlerPool.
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

#include <atomic>
#include <exception>
#include <list>
#include <optional>

#include "http/check_pool.h"
#include "http/handler_pool.h"
#include "http/head_scanner.h"
#include "http/refusals.h"
#include "http/response_writer.h"
#include "http/server_core.h"
#include "logger/logger.h"

namespace spacetally::http {
namespace {

// How long a closing connection keeps reading, so the client sees the last
// response instead of a reset caused by its own unread bytes.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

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

  void PostStart() override {
    asio::post(executor(), [self = this->shared_from_this()] { self->Start(); });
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
      if (self->PeerGone()) {
        // A scraper that gave up while it waited is sent nothing and takes
        // no handler thread.
        asio::post(self->executor(), [self] {
          self->Guard([&] {
            self->handling_ = false;
            self->EndResponse();
            self->Close();
          });
        });
        return;
      }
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
    bool deferred = false;
    try {
      // Whatever the handler wrote before handing on goes first.
      std::string early = memory.Take();
      w.SetOutput(out, memory);
      if (PeerGone()) {
        // Gone while the request waited for a thread: nothing is sent.
      } else if (early.empty() ||
                 !out.Send(std::array{asio::const_buffer(early.data(), early.size())})) {
        work(w);
        keep = w.Finish();
        deferred = w.Deferred();
      }
    } catch (const std::exception& e) {
      // The response may be half sent; the only safe end is to close
      // (keep stays false).
      logger::Warnf("http: panic serving {}: {}", remote_, e.what());
    } catch (...) {
      logger::Warnf("http: panic serving {}: unknown exception", remote_);
    }
    srv_.pool->ReturningSoon();
    if (deferred) {
      // The rest of the answer waits in memory, most of it shared with its
      // other readers: the I/O thread sends it, and this thread is free
      // however slowly the client reads.
      asio::post(stream_.get_executor(),
                 [self = this->shared_from_this(), parts = memory.TakeParts(), keep] {
                   self->Guard([&] {
                     self->handling_ = false;
                     self->SendParts(parts, keep);
                   });
                 });
      return;
    }
    {
      MutexLock lock(srv_.mu);
      --srv_.active;
    }
    srv_.idle_cv.notify_all();
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), keep] {
      self->Guard([&] {
        self->handling_ = false;
        self->responding_ = false;
        self->AfterResponse(keep);
      });
    });
  }

  // The client has closed its end, or reset it: nothing it asked for is of
  // use any more. Bytes it still sent (a next request) do not count. Any
  // thread, while nothing else reads the connection.
  bool PeerGone() {
    char byte = 0;
    const ssize_t n =
        ::recv(beast::get_lowest_layer(stream_).native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  // Sends an answer collected in memory from this strand. A write that
  // moves no byte for the write limit closes the connection, as on a
  // handler thread.
  void SendParts(const std::shared_ptr<MemoryOutput::Parts>& parts, bool keep) {
    if (closed_ || PeerGone()) {
      EndResponse();
      return Close();
    }
    replied_ = true;
    write_progress_ = std::chrono::steady_clock::now();
    WatchWrite();
    asio::async_write(
        stream_, parts->buffers,
        [self = this->shared_from_this()](const beast::error_code& ec, size_t) -> size_t {
          self->write_progress_ = std::chrono::steady_clock::now();
          return ec ? 0 : kWriteStep;
        },
        [self = this->shared_from_this(), parts, keep](beast::error_code ec, size_t) {
          self->Guard([&] {
            self->EndResponse();
            self->AfterResponse(keep && !ec);
          });
        });
  }

  // Closes the connection once a write has moved nothing for the write limit.
  void WatchWrite() {
    const auto limit = srv_.options.write_timeout;
    const auto idle = std::chrono::steady_clock::now() - write_progress_;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - idle);
    SetDeadline(std::max(left, std::chrono::milliseconds(1)), [limit](Conn& c) {
      if (std::chrono::steady_clock::now() - c.write_progress_ >= limit) return c.Close();
      c.WatchWrite();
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

  // Bytes an answer sent from the strand is written in: each step is
  // progress for the write limit.
  static constexpr size_t kWriteStep = 64 << 10;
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
  std::chrono::steady_clock::time_point write_progress_;  // of SendParts' write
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

}  // namespace

std::shared_ptr<Session> NewConnection(ServerCore& srv, tcp::socket socket, std::string remote,
                                       std::shared_ptr<ssl::context> context) {
  if (context) {
    return std::make_shared<Conn<TlsStream>>(srv, std::move(socket), std::move(remote),
                                             std::move(context));
  }
  return std::make_shared<Conn<tcp::socket>>(srv, std::move(socket), std::move(remote));
}

}  // namespace spacetally::http
