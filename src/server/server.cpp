#include "server/server.h"

#include <chrono>
#include <latch>
#include <thread>

#include "analyze/memory.h"
#include "base/os.h"
#include "base/thread.h"
#include "config/flags.h"
#include "logger/logger.h"
#include "utils/signals.h"

namespace spacetally::server {

void Request::Fail(int code) {
  response.header().Set("Content-Type", "text/html");
  response.WriteHeader(code);
  (void)response.Write(error.message());
}

Server::Server(std::string service_name, std::string service_version,
               std::unique_ptr<prom::Registry> registry)
    : name(std::move(service_name)),
      version(std::move(service_version)),
      common_config(config::DefaultConfig()),
      prom_reg(std::move(registry)),
      // A large answer let go leaves megabytes free in some thread's heap:
      // they go back to the system then, as a scan's do.
      shared_answers([] { analyze::ReleaseFreeMemory(); }) {}

spacetally::Error Server::SetUp(std::string program, std::vector<std::string> args) {
  program_ = std::move(program);
  args_ = std::move(args);

  parse();  // declares the command line (DeclareCommandLine) and parses it
  if (auto err = loadConfig()) {
    logger::Errorf("SetUp error: {}", err.message());
    return err;
  }
  if (auto err = setupLog()) {
    logger::Errorf("SetUp error: {}", err.message());
    return err;
  }
  if (auto err = setupHttpServer()) {
    logger::Errorf("SetUp error: {}", err.message());
    return err;
  }
  if (auto err = UnpackSettings()) {
    logger::LogText(logger::Level::kError, "Failed to unpack config: " + err.message());
    logger::Infof("Use default config");
  }
  logger::Infof("Using command-line parameters to override configuration parameters");
  exporter_config.scrape_uri = config::ScrapeUriFlag();
  return {};
}

spacetally::Error Server::Run() {
  // The watcher is detached on purpose: it blocks until the first signal and
  // no call can wake it otherwise, so a join would hang a stop that serving's
  // own end started; it ends with the process when no signal comes. Serving
  // starts only once it has subscribed, so a signal that finds the service
  // answering always stops it gracefully.
  std::latch subscribed(1);
  Result<Thread> watcher = RealOs().StartThread("signal watcher thread", [this, &subscribed] {
    utils::HandleSignals([this] { Exit(); }, [&subscribed] { subscribed.count_down(); });
  });
  if (!watcher.ok()) return watcher.error();
  watcher->Detach();
  subscribed.wait();

  logger::Infof("{} sucessfully setup. SetUp running.", name);
  logger::Infof("Runing  {}", name);

  spacetally::Error err = server->ListenAndServe();
  if (http::Server::IsServerClosed(err)) return {};
  logger::Errorf("ListenAndServe Error: {}\n", err.message());
  return err;
}

void Server::Exit() { exit_signal.Close(); }

void Server::Stop() {
  logger::Infof("Stopping Server");
  logger::LogOutput("Shutting down server...");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  spacetally::Error err = server ? server->Shutdown(deadline) : spacetally::Error();
  if (!err) {
    logger::Infof("Server gracefully stopped");
  } else if (http::Server::IsDeadlineExceeded(err)) {
    logger::Warnf("Server shutdown timed out");
  } else {
    logger::Errorf("Server Shutdown Error: {}", err.message());
  }
}

void Server::Use(std::initializer_list<HandlerFunc> funcs) {
  handlers.insert(handlers.end(), funcs.begin(), funcs.end());
}

void Server::ServeHTTP(http::ResponseWriter& w, const http::Request& r) {
  ServeChained(w, r,
               [this](http::ResponseWriter& mw, const http::Request& mr) { ServeMetrics(mw, mr); });
}

void Server::ServeChained(http::ResponseWriter& w, const http::Request& r,
                          const http::Handler& handler) {
  // The chain answers at once (a refusal costs no thread).
  Request req{r, w, {}, handlers};
  for (const HandlerFunc& h : handlers) {
    h(req);
    if (req.error) return;
  }
  handler(w, r);
}

void Server::ServeMetrics(http::ResponseWriter& w, const http::Request& r) {
  // The collectors are readied first without a thread: a scrape that waits
  // for a scan another scrape started, or is answered from a kept one, takes
  // a handler thread only to write its answer.
  auto scrape = std::make_shared<prom::ScrapeContext>(
      prom::ScrapeDeadline(r.header, prom::ScrapeContext::Clock::now()));
  w.RunWhenReady(
      [this, scrape](http::ResponseWriter::Ready ready) {
        if (!prepare_scrape) return ready(false);
        prepare_scrape(scrape, std::move(ready));
      },
      [this, &r, scrape](http::ResponseWriter& bw) {
        // The answer is written from the I/O threads: this thread is free
        // once it is encoded, however slowly the scraper reads.
        shared_answers.Serve(*prom_reg, prom::HandlerOpts{}, *scrape, bw, r);
        // The gathered families (megabytes for a large tree) are gone now:
        // their memory goes back to the system as a scan's does.
        analyze::ReleaseFreeMemory();
      });
}

}  // namespace spacetally::server
