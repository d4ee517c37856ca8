// The connection's state and steps, for the two files that hold them:
// connection.cpp reads and parses a request and closes the connection,
// answer.cpp hands the request to its handler and sends the answer.
// Instantiated there for a plain TCP socket and for TLS over one.
//
// A connection lives on its own strand. All of its state is touched only on
// that strand, except the stream while `handling_` is true: then a handler
// thread owns it and writes synchronously, and no strand code touches it
// until the handler thread posts back: AfterResponse, or SendParts for the
// rest of an answer it left in memory (a shared body).
//
// Every completion handler runs inside Guard, so an exception (Beast's field
// container, an allocation, a handler) ends only its own connection; the I/O
// threads also catch what might slip past that and keep running.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "http/connection.h"
#include "http/head_scanner.h"
#include "http/response_writer.h"
#include "http/server_core.h"
#include "logger/logger.h"

namespace spacetally::http {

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
  void Handshake();

  // Joins the connections waiting for a request, at the end: the oldest
  // are the first closed to make room at the connection limit.
  void MarkWaiting();

  void MarkBusy();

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

  void ClearDeadline();

  // Counts what the request buffer, and the fields the parser has taken
  // from an unfinished header, hold now towards the memory of all
  // connections.
  void AccountBuffer();

  void GiveBackBuffer();

  bool OverMemory() const;

  // Ends the request being read with `status` (a timeout, or memory needed
  // elsewhere). A read in progress is cancelled first, since its buffer
  // cannot be given up under it; its completion sends the reply.
  void RefuseRead(int status);

  void OnHandshake(const beast::error_code& ec);

  void ReadRequest();

  // Feeds what is buffered to the parser and reads more until the request
  // is complete.
  void Parse();

  // One pass of what is buffered through the scanner and the parser; false
  // once the connection has moved on (a reply, a read, the request).
  bool ParseStep();

  // Feeds the parser what is buffered; `used` is what it took. Once the
  // header is in, the parser sees at most kChunkHeadLimit bytes at a time
  // (`sliced`): a chunk-size line or a trailer that does not fit is over the
  // limit even when the client sent all of it at once.
  beast::error_code Put(bool& sliced, size_t& used);

  // True while asking the parser again would find no more than last time:
  // it waits for the header's end, no blank line has come since, and the
  // header limit is not reached yet. A client sending a megabyte of header
  // would otherwise have it searched twice.
  bool AwaitingEnd(size_t buffered) const {
    return awaiting_end_ && !scanner_.SawBlankLine() && buffered < kHeaderLimit;
  }

  // The header is in: checks it once. False when that answered (an error,
  // or 100 Continue before the body is read).
  bool HeadPasses();

  void ReadMore();

  void SendContinue();

  void OnReadError(const beast::error_code& ec);

  void OnRequest();

  // Runs `work` (the handler, or what continues it after a check) on this
  // I/O thread, then sends what it answered or hands it on.
  void Respond(std::shared_ptr<Request> req, std::shared_ptr<MemoryOutput> memory,
               std::shared_ptr<Writer> w, const std::function<void(ResponseWriter&)>& work);

  // The buffer of an answer being sent. A large one, once sent or dropped
  // (its reader stopped reading until the write limit), leaves megabytes
  // free in some thread's heap: they go back to the system then, not at the
  // next scrape, if any.
  std::shared_ptr<std::string> AnswerBuffer(std::string bytes) const;

  // Runs `check` on a check thread and continues on this strand with what it
  // returns, or with `refused` when the check threads have no room for this
  // client. Nothing is read from the connection meanwhile.
  void Check(std::shared_ptr<Request> req, std::shared_ptr<MemoryOutput> memory,
             std::shared_ptr<Writer> w, std::function<std::function<void(ResponseWriter&)>()> check,
             std::function<void(ResponseWriter&)> refused);

  // Hands the response on to a handler thread, or refuses it with 503 when
  // none is free or none can be started.
  void Offload(std::shared_ptr<Request> req, std::shared_ptr<MemoryOutput> memory,
               std::shared_ptr<Writer> w, std::function<void(ResponseWriter&)> work);

  // Waits for `wait` to call its Ready without holding any thread, then
  // hands the response on as Offload does (queued for a thread or not, as
  // Ready says).
  void Park(std::shared_ptr<Request> req, std::shared_ptr<MemoryOutput> memory,
            std::shared_ptr<Writer> w, std::function<void(ResponseWriter&)> work,
            const std::function<void(ResponseWriter::Ready)>& wait);

  // No handler thread for the response: 503 and a close.
  void Refused(const Error& err);

  // On a handler thread.
  void Serve(MemoryOutput& memory, Writer& w, const std::function<void(ResponseWriter&)>& work);

  // The client has closed its end, or reset it: nothing it asked for is of
  // use any more. Bytes it still sent (a next request) do not count. Any
  // thread, while nothing else reads the connection.
  bool PeerGone();

  // Sends an answer collected in memory from this strand. A write that
  // moves no byte for the write limit closes the connection, as on a
  // handler thread.
  void SendParts(const std::shared_ptr<MemoryOutput::Parts>& parts, bool keep);

  // Closes the connection once a write has moved nothing for the write limit.
  void WatchWrite();

  void BeginResponse();

  void EndResponse();

  void AfterResponse(bool keep);

  void SendErrorAndClose(int status);

  // Half-close, then drain what the client still sends for a short while:
  // closing with unread input would reset the connection and could destroy
  // the response before the client reads it.
  void GracefulClose();

  // Drops what the client still sends without copying it anywhere (TCP's
  // MSG_TRUNC), until it stops, closes, or the linger ends.
  void Drain();

  void Close();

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

}  // namespace spacetally::http
