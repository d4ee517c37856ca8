// A connection's answers (see conn.h): the handler runs on the I/O thread,
// a check thread or a handler thread, and the answer goes out from memory
// on the I/O thread or from the handler thread that wrote it.
#include <sys/socket.h>

#include <cerrno>

#include "http/check_pool.h"
#include "http/conn.h"
#include "http/handler_pool.h"
#include "http/refusals.h"

namespace spacetally::http {

template <class Stream>
void Conn<Stream>::OnRequest() {
  auto& msg = parser_->get();
  auto req = std::make_shared<Request>();
  // Method and target are copied out of the parser's message, so the request can be used on
  // another thread without referring to it.
  req->method = std::string(msg.method_string());
  req->target = std::string(msg.target());
  // A bad target is answered before BeginResponse, so srv_.active was not raised and needs no
  // EndResponse.
  if (!ParseTarget(req->target, msg.method() == bhttp::verb::connect, *req))
    return SendErrorAndClose(400);
  for (const auto& field : msg) req->header.Add(field.name_string(), field.value());
  req->remote_address = remote_;

  MarkBusy();
  ClearDeadline();
  // From here on, every way out has to lower srv_.active again, through EndResponse or in Serve.
  BeginResponse();
  auto memory = std::make_shared<MemoryOutput>();
  auto w = std::make_shared<Writer>(*memory, msg.method() == bhttp::verb::head, msg.version() >= 11,
                                    msg.keep_alive(), srv_.closing);
  const Handler& handler = srv_.handler;
  // Taken before the call because std::move(req) may be evaluated before the lambda is built. The
  // pointer stays valid while the work runs: Respond holds req by value and hands it on with the
  // work.
  const Request* r = req.get();
  Respond(std::move(req), std::move(memory), std::move(w),
          [&handler, r](ResponseWriter& rw) { handler(rw, *r); });
}

// Runs on the strand, first with the handler and again with whatever a check returned, so one
// request can pass through several times. Blocking work is looked for first, then a check; only
// when neither is there is the answer complete.
template <class Stream>
void Conn<Stream>::Respond(std::shared_ptr<Request> req, std::shared_ptr<MemoryOutput> memory,
                           std::shared_ptr<Writer> w,
                           const std::function<void(ResponseWriter&)>& work) {
  try {
    work(*w);
  } catch (const std::exception& e) {
    logger::Warnf("http: panic serving {}: {}", remote_, e.what());
    // The writer still points at memory here, so no byte has gone out and a whole 500 can replace
    // the partial answer. EndResponse comes first to give back the count taken in OnRequest.
    EndResponse();
    return SendErrorAndClose(500);
  } catch (...) {
    logger::Warnf("http: panic serving {}: unknown exception", remote_);
    EndResponse();
    return SendErrorAndClose(500);
  }
  if (auto handed_on = w->TakeBlocking()) {
    // Work that comes with a wait is parked without a thread until it is ready; other work asks
    // for a handler thread now.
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
  // One deadline covers the whole write, unlike SendParts, where progress extends it.
  SetDeadline(srv_.options.write_timeout, [](Conn& c) { c.Close(); });
  asio::async_write(stream_, asio::buffer(*out),
                    [self = this->shared_from_this(), out, keep](beast::error_code ec, size_t) {
                      // The captured out keeps the bytes alive until the write completes.
                      // EndResponse goes before AfterResponse because the latter may start on the
                      // next request, which sets responding_ anew. A failed write closes the
                      // connection whatever keep says.
                      self->Guard([&] {
                        self->EndResponse();
                        self->AfterResponse(keep && !ec);
                      });
                    });
}

// Wraps the answer for the write. From 1 MiB up, and only if on_memory_freed is set, the callback
// runs once the last reference is gone: 1048575 bytes get a plain shared string, 1048576 get the
// deleter.
template <class Stream>
std::shared_ptr<std::string> Conn<Stream>::AnswerBuffer(std::string bytes) const {
  constexpr size_t kLargeAnswer = size_t{1} << 20;
  if (bytes.size() < kLargeAnswer || !srv_.options.on_memory_freed) {
    return std::make_shared<std::string>(std::move(bytes));
  }
  // The callback is copied into the deleter and called after the delete, so the bytes are already
  // released when it runs.
  return {new std::string(std::move(bytes)),
          [freed = srv_.options.on_memory_freed](const std::string* s) {
            delete s;
            freed();
          }};
}

// Runs check away from the strand and posts the function it returns back to Respond, with the same
// writer and memory, so what was written before the check is kept. The response stays counted in
// srv_.active meanwhile.
template <class Stream>
void Conn<Stream>::Check(std::shared_ptr<Request> req, std::shared_ptr<MemoryOutput> memory,
                         std::shared_ptr<Writer> w,
                         std::function<std::function<void(ResponseWriter&)>()> check,
                         std::function<void(ResponseWriter&)> refused) {
  auto resume = [self = this->shared_from_this(), req, memory,
                 w](std::function<void(ResponseWriter&)> next) {
    asio::post(self->executor(), [self, req, memory, w, next = std::move(next)] {
      self->Guard([&] { self->Respond(req, memory, w, next); });
    });
  };
  // Both outcomes end in resume: a refused check also goes through Respond, which runs refused to
  // write the answer.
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

// Called on the strand. The task holds shared pointers to the request, memory and writer, so the
// references given to Serve outlive this call. If no task could be started, the refusal is
// answered right here.
template <class Stream>
void Conn<Stream>::Offload(std::shared_ptr<Request> req, std::shared_ptr<MemoryOutput> memory,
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

template <class Stream>
void Conn<Stream>::Park(std::shared_ptr<Request> req, std::shared_ptr<MemoryOutput> memory,
                        std::shared_ptr<Writer> w, std::function<void(ResponseWriter&)> work,
                        const std::function<void(ResponseWriter::Ready)>& wait) {
  // Nothing reads the connection until the response is done.
  handling_ = true;
  // The callback may run off the strand, so it changes no connection state itself: it only peeks
  // at the socket and starts the task, and posts everything else to the strand.
  wait([self = this->shared_from_this(), req, memory, w, work](bool queue) {
    if (self->PeerGone()) {
      // A scraper that gave up while it waited is sent nothing and takes
      // no handler thread.
      asio::post(self->executor(), [self] {
        self->Guard([&] {
          self->handling_ = false;
          // No Serve will run on this path, so the count taken by BeginResponse is given back
          // here.
          self->EndResponse();
          self->Close();
        });
      });
      return;
    }
    Error err =
        self->srv_.RunTask([self, req, memory, w, work] { self->Serve(*memory, *w, work); }, queue);
    if (err) {
      asio::post(self->executor(), [self, err] { self->Guard([&] { self->Refused(err); }); });
    }
  });
}

// Runs on the strand when no handler thread took the work. Both causes get a 503, but only a
// failure other than a busy pool is logged. handling_ is cleared because Park set it before
// waiting.
template <class Stream>
void Conn<Stream>::Refused(const Error& err) {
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

// Runs on a handler thread. keep turns true only through Finish, so a vanished peer, a failed
// early send or an exception all lead to closing the connection.
template <class Stream>
void Conn<Stream>::Serve(MemoryOutput& memory, Writer& w,
                         const std::function<void(ResponseWriter&)>& work) {
  StreamOutput<Stream> out(stream_, remote_, srv_.options.write_timeout,
                           [self = this->shared_from_this()] {
                             asio::post(self->executor(), [self] { self->Close(); });
                           });
  bool keep = false;
  bool deferred = false;
  try {
    // Whatever the handler wrote before handing on goes first.
    std::string early = memory.Take();
    // The early bytes must be taken out before the writer is switched to the stream; they are then
    // sent ahead of anything work writes. If that send fails, work is not run at all.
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
  // Comes before anything is posted to the strand, so the pool has been told before this
  // connection can read its next request.
  srv_.pool->ReturningSoon();
  if (deferred) {
    // The rest of the answer waits in memory, most of it shared with its
    // other readers: the I/O thread sends it, and this thread is free
    // however slowly the client reads.
    asio::post(stream_.get_executor(),
               [self = this->shared_from_this(), parts = memory.TakeParts(), keep] {
                 // srv_.active is still raised here; SendParts lowers it through EndResponse when
                 // the parts are written or given up.
                 self->Guard([&] {
                   self->handling_ = false;
                   self->SendParts(parts, keep);
                 });
               });
    return;
  }
  {
    // Lowered directly, since responding_ belongs to the strand. The step posted below clears that
    // flag, so a later EndResponse does not lower the count twice.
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

// Peeks one byte without blocking or consuming it. 1 means data is waiting, such as a next
// request, and the peer counts as present; 0 means it closed its sending side; -1 counts as gone
// unless the error is EAGAIN, EWOULDBLOCK or EINTR. It reads the lowest layer, so a TLS stream's
// state is not disturbed.
template <class Stream>
bool Conn<Stream>::PeerGone() {
  char byte = 0;
  const ssize_t n =
      ::recv(beast::get_lowest_layer(stream_).native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

template <class Stream>
void Conn<Stream>::SendParts(const std::shared_ptr<MemoryOutput::Parts>& parts, bool keep) {
  // The connection may have closed between Serve's post and this step; the count Serve left raised
  // still has to be given back.
  if (closed_ || PeerGone()) {
    EndResponse();
    return Close();
  }
  replied_ = true;
  // Must be set before WatchWrite, which works out the first deadline from it.
  write_progress_ = std::chrono::steady_clock::now();
  WatchWrite();
  // The condition runs before each partial write: it notes the progress and allows at most
  // kWriteStep more bytes, so a slow but moving client keeps renewing write_progress_. Returning 0
  // ends the write on an error. The captured parts keep the buffers valid until completion.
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

// Limits the time without progress, not the whole write. With a limit of 30 s and the last
// progress 10 s ago, the deadline is 20 s away; if on firing the last progress is 5 s old, it is
// set again for 25 s.
template <class Stream>
void Conn<Stream>::WatchWrite() {
  const auto limit = srv_.options.write_timeout;
  const auto idle = std::chrono::steady_clock::now() - write_progress_;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - idle);
  // The cast drops fractions, so 0.4 ms left would become 0; the floor makes it 1 ms.
  SetDeadline(std::max(left, std::chrono::milliseconds(1)), [limit](Conn& c) {
    if (std::chrono::steady_clock::now() - c.write_progress_ >= limit) return c.Close();
    c.WatchWrite();
  });
}

template <class Stream>
void Conn<Stream>::BeginResponse() {
  responding_ = true;
  MutexLock lock(srv_.mu);
  ++srv_.active;
}

// May be called again without harm: responding_ lets only the first call after BeginResponse lower
// the count. Waiters on idle_cv are woken after the lock is released, so they can take it at once.
template <class Stream>
void Conn<Stream>::EndResponse() {
  if (!responding_) return;
  responding_ = false;
  {
    MutexLock lock(srv_.mu);
    --srv_.active;
  }
  srv_.idle_cv.notify_all();
}

template <class Stream>
void Conn<Stream>::AfterResponse(bool keep) {
  if (closed_) return;
  // closing is read again here because shutdown may have begun after the writer decided on keep.
  if (!keep || srv_.closing.load()) return GracefulClose();
  ReadRequest();
}

// The steps above, for both kinds of stream; the rest are instantiated in
// connection.cpp.
template void Conn<tcp::socket>::OnRequest();
template void Conn<TlsStream>::OnRequest();
template void Conn<tcp::socket>::Respond(std::shared_ptr<Request> req,
                                         std::shared_ptr<MemoryOutput> memory,
                                         std::shared_ptr<Writer> w,
                                         const std::function<void(ResponseWriter&)>& work);
template void Conn<TlsStream>::Respond(std::shared_ptr<Request> req,
                                       std::shared_ptr<MemoryOutput> memory,
                                       std::shared_ptr<Writer> w,
                                       const std::function<void(ResponseWriter&)>& work);
template std::shared_ptr<std::string> Conn<tcp::socket>::AnswerBuffer(std::string bytes) const;
template std::shared_ptr<std::string> Conn<TlsStream>::AnswerBuffer(std::string bytes) const;
template void Conn<tcp::socket>::Check(std::shared_ptr<Request> req,
                                       std::shared_ptr<MemoryOutput> memory,
                                       std::shared_ptr<Writer> w,
                                       std::function<std::function<void(ResponseWriter&)>()> check,
                                       std::function<void(ResponseWriter&)> refused);
template void Conn<TlsStream>::Check(std::shared_ptr<Request> req,
                                     std::shared_ptr<MemoryOutput> memory,
                                     std::shared_ptr<Writer> w,
                                     std::function<std::function<void(ResponseWriter&)>()> check,
                                     std::function<void(ResponseWriter&)> refused);
template void Conn<tcp::socket>::Offload(std::shared_ptr<Request> req,
                                         std::shared_ptr<MemoryOutput> memory,
                                         std::shared_ptr<Writer> w,
                                         std::function<void(ResponseWriter&)> work);
template void Conn<TlsStream>::Offload(std::shared_ptr<Request> req,
                                       std::shared_ptr<MemoryOutput> memory,
                                       std::shared_ptr<Writer> w,
                                       std::function<void(ResponseWriter&)> work);
template void Conn<tcp::socket>::Park(std::shared_ptr<Request> req,
                                      std::shared_ptr<MemoryOutput> memory,
                                      std::shared_ptr<Writer> w,
                                      std::function<void(ResponseWriter&)> work,
                                      const std::function<void(ResponseWriter::Ready)>& wait);
template void Conn<TlsStream>::Park(std::shared_ptr<Request> req,
                                    std::shared_ptr<MemoryOutput> memory, std::shared_ptr<Writer> w,
                                    std::function<void(ResponseWriter&)> work,
                                    const std::function<void(ResponseWriter::Ready)>& wait);
template void Conn<tcp::socket>::Refused(const Error& err);
template void Conn<TlsStream>::Refused(const Error& err);
template void Conn<tcp::socket>::Serve(MemoryOutput& memory, Writer& w,
                                       const std::function<void(ResponseWriter&)>& work);
template void Conn<TlsStream>::Serve(MemoryOutput& memory, Writer& w,
                                     const std::function<void(ResponseWriter&)>& work);
template bool Conn<tcp::socket>::PeerGone();
template bool Conn<TlsStream>::PeerGone();
template void Conn<tcp::socket>::SendParts(const std::shared_ptr<MemoryOutput::Parts>& parts,
                                           bool keep);
template void Conn<TlsStream>::SendParts(const std::shared_ptr<MemoryOutput::Parts>& parts,
                                         bool keep);
template void Conn<tcp::socket>::WatchWrite();
template void Conn<TlsStream>::WatchWrite();
template void Conn<tcp::socket>::BeginResponse();
template void Conn<TlsStream>::BeginResponse();
template void Conn<tcp::socket>::EndResponse();
template void Conn<TlsStream>::EndResponse();
template void Conn<tcp::socket>::AfterResponse(bool keep);
template void Conn<TlsStream>::AfterResponse(bool keep);

}  // namespace spacetally::http
