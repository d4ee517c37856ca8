// Beast parsing and the answers that need no thread on a small pool of I/O
// threads, blocking handlers on a bounded HandlerPool: a connection's
// reading of its requests and its end (see conn.h).
#include "http/connection.h"

#include <sys/socket.h>

#include "http/conn.h"

namespace spacetally::http {

template <class Stream>
void Conn<Stream>::Handshake() {
  linger_.expires_after(srv_.options.handshake_timeout);
  linger_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
    if (!ec && !self->handshake_done_) self->Close();
  });
  // Instantiated for plain TCP too, where Start never calls it.
  if constexpr (kTls) {
    stream_.async_handshake(ssl::stream_base::server,
                            [self = this->shared_from_this()](beast::error_code ec) {
                              self->Guard([&] { self->OnHandshake(ec); });
                            });
  }
}

template <class Stream>
void Conn<Stream>::MarkWaiting() {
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

template <class Stream>
void Conn<Stream>::MarkBusy() {
  waiting_ = false;
  MutexLock lock(srv_.table.mu);
  if (listed_) srv_.table.waiting.erase(wait_it_);
  listed_ = false;
}

template <class Stream>
void Conn<Stream>::ClearDeadline() {
  ++deadline_gen_;
  deadline_.cancel();
}

template <class Stream>
void Conn<Stream>::AccountBuffer() {
  const size_t now = buf_.capacity() + fields_held_;
  const size_t before = held_.exchange(now);
  if (now >= before) {
    srv_.table.request_bytes += now - before;
  } else {
    srv_.table.request_bytes -= before - now;
  }
}

template <class Stream>
void Conn<Stream>::GiveBackBuffer() {
  srv_.table.request_bytes -= held_.exchange(0);
  if (size_t m = marked_.exchange(0)) srv_.table.releasing -= m;
}

template <class Stream>
bool Conn<Stream>::OverMemory() const {
  const size_t held = srv_.table.request_bytes.load();
  const size_t releasing = srv_.table.releasing.load();
  return held > releasing && held - releasing > srv_.options.request_memory;
}

template <class Stream>
void Conn<Stream>::RefuseRead(int status) {
  if (closed_ || !waiting_) {
    if (size_t m = marked_.exchange(0)) srv_.table.releasing -= m;
    return;
  }
  if (!reading_) return Close();
  refusal_ = status;
  beast::error_code ignored;
  beast::get_lowest_layer(stream_).cancel(ignored);
}

template <class Stream>
void Conn<Stream>::OnHandshake(const beast::error_code& ec) {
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

template <class Stream>
void Conn<Stream>::ReadRequest() {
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

template <class Stream>
void Conn<Stream>::Parse() {
  if (!request_started_ && buf_.size() > 0) {
    // The first byte of a request: from now on its header (and body) has
    // a time limit, not the idle one.
    request_started_ = true;
    SetDeadline(srv_.options.header_timeout, [](Conn& c) { c.RefuseRead(408); });
  }
  while (ParseStep()) {
  }
}

template <class Stream>
bool Conn<Stream>::ParseStep() {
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

template <class Stream>
beast::error_code Conn<Stream>::Put(bool& sliced, size_t& used) {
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

template <class Stream>
bool Conn<Stream>::HeadPasses() {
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

template <class Stream>
void Conn<Stream>::ReadMore() {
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
  stream_.async_read_some(into, [self = this->shared_from_this()](beast::error_code ec, size_t n) {
    self->Guard([&] {
      self->reading_ = false;
      if (self->closed_) return;
      self->buf_.commit(n);
      if (int status = std::exchange(self->refusal_, 0)) return self->SendErrorAndClose(status);
      if (ec) return self->OnReadError(ec);
      self->Parse();
    });
  });
}

template <class Stream>
void Conn<Stream>::SendContinue() {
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

template <class Stream>
void Conn<Stream>::OnReadError(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return SendErrorAndClose(431);
  if (ec == bhttp::error::body_limit) return SendErrorAndClose(413);
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return SendErrorAndClose(400);
  }
  // The client went away or the socket was closed by Shutdown.
  Close();
}

template <class Stream>
void Conn<Stream>::SendErrorAndClose(int status) {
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

template <class Stream>
void Conn<Stream>::GracefulClose() {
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
    stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->Close(); });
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

template <class Stream>
void Conn<Stream>::Drain() {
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

template <class Stream>
void Conn<Stream>::Close() {
  if (closed_) return;
  closed_ = true;
  linger_.cancel();
  ClearDeadline();
  beast::error_code ignored;
  auto& socket = beast::get_lowest_layer(stream_);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

template class Conn<tcp::socket>;
template class Conn<TlsStream>;

std::shared_ptr<Session> NewConnection(ServerCore& srv, tcp::socket socket, std::string remote,
                                       std::shared_ptr<ssl::context> context) {
  if (context) {
    return std::make_shared<Conn<TlsStream>>(srv, std::move(socket), std::move(remote),
                                             std::move(context));
  }
  return std::make_shared<Conn<tcp::socket>>(srv, std::move(socket), std::move(remote));
}

}  // namespace spacetally::http
