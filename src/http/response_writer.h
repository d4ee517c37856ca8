// The response side of a connection: the writer a handler writes through,
// which frames the body (Content-Length, chunked, or ended by the close),
// and the outputs it writes into: memory, for an I/O thread to send, or the
// stream itself, from a handler thread and within the write limit.
#pragma once

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/container/small_vector.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/http.h"
#include "http/net.h"
#include "http/refusals.h"
#include "logger/logger.h"

namespace spacetally::http {

// A response up to this size goes out in one piece with Content-Length;
// beyond it the body is streamed.
constexpr size_t kBufferLimit = 4096;

// "Not Found" for 404; "status code 999" for a code without a phrase.
std::string ReasonPhrase(int code);
// Whether a response with this status may carry a body.
bool BodyAllowed(int status);
// The current time as the Date field writes it.
std::string HttpDate();
// Field names are tokens and values may not break the line: whatever a
// handler puts there must not split the response.
bool ValidFieldName(std::string_view name);
std::string SafeFieldValue(std::string_view value);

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

// The plain reply to a request that never reached a handler: the status,
// its text as the body, and a close.
std::string ProtocolErrorReply(int status);

// Where a response's bytes go: straight to the stream (on a handler thread)
// or into memory, for the I/O thread to send.
class Output {
 public:
  virtual ~Output() = default;
  virtual Error Send(std::span<const asio::const_buffer> buffers) = 0;
  // `bytes`, kept alive by `owner`, will be sent from where they are rather
  // than copied, where the output can wait for them to be sent.
  virtual void Pin(std::shared_ptr<const void> owner, std::string_view bytes) {
    (void)owner;
    (void)bytes;
  }
};

// Collects a response for an I/O thread to send. Pinned bytes are referred
// to, not copied: readers of one shared answer share its memory.
class MemoryOutput final : public Output {
 public:
  // What was written, as buffers valid while this lives.
  struct Parts {
    std::vector<std::string> own;                     // copied bytes
    std::vector<std::shared_ptr<const void>> owners;  // of the pinned bytes
    std::vector<asio::const_buffer> buffers;          // in order, into both
  };

  Error Send(std::span<const asio::const_buffer> buffers) override {
    for (const auto& b : buffers) {
      if (b.size() == 0) continue;
      const std::string_view bytes(static_cast<const char*>(b.data()), b.size());
      if (IsPinned(bytes)) {
        parts_.push_back(Part{{}, bytes});
        continue;
      }
      if (parts_.empty() || !parts_.back().view.empty()) parts_.emplace_back();
      parts_.back().own.append(bytes);
    }
    return {};
  }

  void Pin(std::shared_ptr<const void> owner, std::string_view bytes) override {
    pins_.push_back(Pinned{std::move(owner), bytes});
  }

  // Everything written, in one string.
  std::string Take() {
    std::string out;
    if (parts_.size() == 1 && parts_[0].view.empty()) {
      out = std::move(parts_[0].own);
    } else {
      for (const Part& p : parts_) out.append(p.view.empty() ? std::string_view(p.own) : p.view);
    }
    parts_.clear();
    pins_.clear();
    return out;
  }

  // Everything written, without copying what was pinned.
  std::shared_ptr<Parts> TakeParts() {
    auto out = std::make_shared<Parts>();
    for (Part& p : parts_) {
      if (p.view.empty()) out->own.push_back(std::move(p.own));
    }
    size_t next_own = 0;
    for (const Part& p : parts_) {
      if (p.view.empty()) {
        out->buffers.push_back(asio::buffer(out->own[next_own++]));
      } else {
        out->buffers.emplace_back(p.view.data(), p.view.size());
      }
    }
    for (Pinned& pin : pins_) out->owners.push_back(std::move(pin.owner));
    parts_.clear();
    pins_.clear();
    return out;
  }

 private:
  struct Part {
    std::string own;
    std::string_view view;  // pinned bytes; empty for `own`
  };
  struct Pinned {
    std::shared_ptr<const void> owner;
    std::string_view bytes;
  };

  bool IsPinned(std::string_view b) const {
    return std::any_of(pins_.begin(), pins_.end(), [b](const Pinned& p) {
      return b.data() >= p.bytes.data() && b.data() + b.size() <= p.bytes.data() + p.bytes.size();
    });
  }

  std::vector<Part> parts_;
  std::vector<Pinned> pins_;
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

  Error WriteShared(std::shared_ptr<const SharedBody> body) override {
    // From a handler thread, the rest goes to memory: the I/O threads send it.
    if (deferred_ != nullptr) out_ = deferred_;
    const std::string_view bytes = body->bytes();
    out_->Pin(body, bytes);
    size_t at = 0;
    for (size_t n : body->writes()) {
      if (Error err = Write(bytes.substr(at, n))) return err;
      at += n;
    }
    return {};
  }

  // Moves the writer to a handler thread, writing to `out`; what follows a
  // WriteShared goes to `deferred` instead.
  void SetOutput(Output& out, MemoryOutput& deferred) {
    out_ = &out;
    deferred_ = &deferred;
    blocking_allowed_ = true;
  }

  // Whether the end of the response waits in the deferred output.
  bool Deferred() const { return deferred_ != nullptr && out_ == deferred_; }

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
  MemoryOutput* deferred_ = nullptr;  // on a handler thread: see WriteShared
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

}  // namespace spacetally::http
