// The server's life: serving, shutting down and stopping; the parts it is
// made of are in acceptor.cpp (accepting and listening), connection.cpp (a
// client's requests and answers), response_writer.h (an answer's framing)
// and head_scanner.h (what a request must be).
#include <csignal>
#include <future>
#include <system_error>
#include <thread>

#include "http/acceptor.h"
#include "http/http.h"
#include "http/server_core.h"
#include "logger/logger.h"

namespace spacetally::http {

Error ServerCore::RunTask(std::function<void()> task, bool queue) {
  MutexLock lock(pool_mu);
  if (pool_closed)
    return Error::OfKind(ErrorKind::kServerClosed, ESHUTDOWN, std::string(kServerClosed));
  return queue ? pool->Enqueue(std::move(task)) : pool->TryRun(std::move(task));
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
  for (Thread& t : io_threads) t.Join();
  io_threads.clear();
}

struct Server::Impl final : ServerCore {
  using ServerCore::ServerCore;
};

Server::Server(std::string address, Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(address), std::move(handler), options)) {}

Server::~Server() { impl_->Stop(); }

Error Server::ListenAndServe() {
  Impl& s = *impl_;
  {
    MutexLock lock(s.mu);
    if (s.shutting_down)
      return Error::OfKind(ErrorKind::kServerClosed, ESHUTDOWN, std::string(kServerClosed));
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
  if (s.shutting_down)
    return Error::OfKind(ErrorKind::kServerClosed, ESHUTDOWN, std::string(kServerClosed));
  if (Error err = s.Listen(*endpoint, hp->host.empty(), prefix)) return err;
  asio::post(s.accept_strand, [&s] { s.StartAccept(); });
  lock.unlock();
  s.done.Wait();
  lock.lock();
  if (s.serve_error) return s.serve_error;
  return Error::OfKind(ErrorKind::kServerClosed, ESHUTDOWN, std::string(kServerClosed));
}

Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  s.BeginShutdown();
  MutexLock lock(s.mu);
  if (!s.idle_cv.wait_until(lock, deadline, [&]() REQUIRES(s.mu) { return s.active == 0; })) {
    return Error::OfKind(ErrorKind::kDeadlineExceeded, ETIMEDOUT, std::string(kDeadlineExceeded));
  }
  return {};
}

int Server::Port() const { return impl_->bound_port.load(); }

bool Server::IsServerClosed(const Error& err) { return err.kind() == ErrorKind::kServerClosed; }

bool Server::IsDeadlineExceeded(const Error& err) {
  return err.kind() == ErrorKind::kDeadlineExceeded;
}

}  // namespace spacetally::http
