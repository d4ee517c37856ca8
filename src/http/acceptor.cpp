#include "http/acceptor.h"

#include <algorithm>
#include <cerrno>
#include <exception>

#include "base/os.h"
#include "base/strings.h"
#include "http/server_core.h"
#include "logger/logger.h"

namespace spacetally::http {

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
  std::shared_ptr<ssl::context> context;
  if (options.tls_context) {
    context = options.tls_context();
    if (!context) return StartAccept();  // the socket closes here
  }
  std::shared_ptr<Session> conn =
      NewConnection(*this, std::move(socket), std::move(remote_text), std::move(context));
  {
    MutexLock lock(mu);
    if (shutting_down) return;  // the socket closes with conn
    if (conns.size() >= prune_at) {
      std::erase_if(conns, [](const std::weak_ptr<Session>& c) { return c.expired(); });
      prune_at = std::max<size_t>(64, conns.size() * 2);
    }
    conns.push_back(conn);
  }
  conn->PostStart();
  StartAccept();
}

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
  bound_port.store(acceptor.local_endpoint(ignored).port());
  // The I/O threads start before the socket listens: once a client can
  // connect, the service runs every thread it runs when idle.
  started = true;
  work.emplace(ioc.get_executor());
  Error err;
  for (int i = 0; i < kIoThreads && !err; ++i) {
    Result<Thread> t = RealOs().StartThread("I/O thread", [this] { RunIo(); });
    if (t.ok()) {
      io_threads.push_back(std::move(*t));
    } else {
      // A task limit reached already: serving cannot start.
      const int e = t.error().errnum();
      err = Error::FromErrno(e, prefix + ": cannot start an I/O thread: " + ErrnoText(e));
    }
  }
  if (!err && acceptor.listen(asio::socket_base::max_listen_connections, ec))
    err = SysError(prefix + ": listen", "", ec);
  if (err) {
    started = false;
    work.reset();
    ioc.stop();
    for (Thread& t : io_threads) t.Join();
    io_threads.clear();
    acceptor.close(ignored);
  }
  return err;
}

}  // namespace spacetally::http
