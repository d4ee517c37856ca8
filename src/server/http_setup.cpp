#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "analyze/analyzer.h"
#include "analyze/memory.h"
#include "base/path.h"
#include "base/strings.h"
#include "exporter/registry.h"
#include "http/http.h"
#include "logger/logger.h"
#include "metrics/disk_usage.h"
#include "server/flags.h"
#include "server/landing_page.h"
#include "server/ratelimit.h"
#include "server/server.h"
#include "web/web.h"

namespace spacetally::server {
namespace {

// The metrics path becomes a route beside the fixed ones; a path that is
// empty, relative or equal to another route's would silently shadow a route
// or never be reachable, so the start is refused instead. So is a path that
// the multiplexer's cleaning changes, since every request for it is
// redirected elsewhere (and "//m" makes the landing page link to the host
// "m"), and one holding "?" or "#", which a client sends as a query or not at
// all. `routes` holds the metrics route itself once.
spacetally::Error CheckMetricsPath(const std::string& path, const std::vector<Route>& routes) {
  if (path.empty() || path[0] != '/') {
    return spacetally::Error("invalid metrics path " + Quote(path) + ": it must start with \"/\"");
  }
  if (path.find_first_of("?#") != std::string::npos) {
    return spacetally::Error("invalid metrics path " + Quote(path) +
                             ": it must not hold \"?\" or \"#\"");
  }
  if (std::string clean = CleanRequestPath(path); clean != path) {
    return spacetally::Error("invalid metrics path " + Quote(path) +
                             ": requests for it are redirected to " + Quote(clean));
  }
  if (std::ranges::count(routes, path, &Route::path) > 1) {
    return spacetally::Error("invalid metrics path " + Quote(path) + ": it is a route of its own");
  }
  return {};
}

// Metrics requests answered at once: each holds a handler thread for its
// whole scan, and the scans share the analyzer's slots, so more threads than
// this would only slow every scrape down. Two per usable processor, at least
// four, leaves room for a scraper or two and a client that reads slowly.
size_t MetricsThreads() { return analyze::ScrapeScans(); }

// Descriptors that are neither a connection nor a scan's: the listener, the
// log file, the standard streams, the I/O context's own, files read from
// /proc and the web configuration.
constexpr size_t kOtherFds = 32;

// Connections may take what the scans cannot: RLIMIT_NOFILE (raised at
// start) less every descriptor the analyses may open, less the others.
size_t MaxConnections() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  const size_t soft = static_cast<size_t>(rl.rlim_cur);
  const size_t kept = analyze::ScanFdLimit() + kOtherFds;
  // Never none at all: a limit too small for the scans still leaves a few
  // for the scrapes themselves.
  return soft > kept + 16 ? soft - kept : 16;
}

}  // namespace

spacetally::Error Server::setupHttpServer() {
  // Rendered below from the links of the table, once the start is sure to go on.
  auto landing = std::make_shared<LandingPageHandler>("");
  auto icon = std::make_shared<favicon>();
  const std::vector<Route> routes = {
      {common_config.metrics_path,
       [this](http::ResponseWriter& w, const http::Request& r) { ServeMetrics(w, r); }, "Metrics",
       true},
      {"/healthz",
       [this](http::ResponseWriter& w, const http::Request& r) { healthzHandler(w, r); },
       "Health Check", false},
      // Also every path no other route takes: the page answers 404 for them.
      {"/",
       [landing](http::ResponseWriter& w, const http::Request& r) { landing->ServeHTTP(w, r); }, "",
       false},
      {"/favicon.ico",
       [icon](http::ResponseWriter& w, const http::Request& r) { icon->ServeHTTP(w, r); }, "",
       false},
  };

  // The options the decoder cannot judge alone stop the start before
  // anything runs.
  if (auto err = CheckMetricsPath(common_config.metrics_path, routes)) return err;
  if (auto err = config::Validate(common_config)) return err;

  const RateLimitFlags& rl = RateLimitFlagValues();
  std::shared_ptr<ratelimit::RateLimiter> limiter;
  if (rl.use) {
    auto made = ratelimit::NewRateLimiter(rl.interval_ns, rl.size);
    if (!made.ok()) {
      logger::Errorf("ratelimit middleware init error: {}", made.error().message());
      // Running without the limit the operator asked for would be worse than
      // not starting: end the start with the constructor's error.
      return made.error();
    }
    // Owned by the chain, which the Server keeps until the process ends:
    // its refill thread is never joined.
    limiter = std::move(made).value();
    Use({Ratelimit(limiter)});
  }

  // The scan threads and the stall watchdog, started here rather than by
  // the first scrape; like the collectors and the limiter they live until
  // the process exits (see analyze::StartScanThreads). A refusal now is
  // tried again by the first scrape, which is answered 503 if it fails too.
  if (Error e = analyze::StartScanThreads()) logger::Warnf("{}", e.message());

  // The collectors, configured, then described to the metrics registry so
  // that its consistency checks cover their families. With background scans
  // on, the first starts here.
  prepare_scrape = metrics::RegisterCollectors(
      common_config.scan, [limiter] { return limiter ? limiter->refused() : 0; });
  exporter::RegisterPrometheus(*prom_reg);

  // Read before anything is announced: a web configuration that cannot be
  // used ends the start rather than serving without the protection it asks for.
  std::shared_ptr<web::WebConfigSource> web_config;
  if (!common_config.web_config_file.empty()) {
    auto loaded = web::WebConfigSource::Load(common_config.web_config_file);
    if (!loaded.ok()) {
      logger::Errorf("Failed to load web config: {}", loaded.error().message());
      return loaded.error();
    }
    web_config = std::move(loaded).value();
    logger::Infof("Loaded web config from: {}", common_config.web_config_file);
  }

  std::string address = fmt::format("{}:{}", common_config.address, common_config.port);
  std::string line = fmt::format("Listening and serving {} on [{}://{}]\n", name,
                                 web_config && web_config->tls() ? "https" : "http", address);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  std::vector<LandingPageLinks> links;
  for (const Route& route : routes) {
    if (!route.link.empty()) links.push_back({route.path, route.link});
  }
  auto page = NewLandingPage("", name, std::move(links), version);
  if (!page.ok()) {
    logger::Errorf("Failed to create landing page: {}", page.error().message());
    return page.error();
  }
  *landing = std::move(page).value();

  auto mux = std::make_shared<http::ServeMux>();
  for (const Route& route : routes) {
    http::Handler handler = route.handler;
    if (route.rate_limited) {
      handler = [this, inner = std::move(handler)](
                    http::ResponseWriter& w, const http::Request& r) { ServeChained(w, r, inner); };
    }
    (void)mux->Handle(route.path, std::move(handler));
  }

  http::Handler handler = [mux](http::ResponseWriter& w, const http::Request& r) {
    mux->ServeHTTP(w, r);
  };
  http::ServerOptions options{.handler_threads = MetricsThreads(),
                              .max_connections = MaxConnections(),
                              .on_memory_freed = [] { analyze::ReleaseFreeMemory(); }};
  if (web_config) {
    // Headers and basic auth cover every route, as in the toolkit the format
    // comes from.
    handler = web_config->Wrap(std::move(handler));
    options = web_config->ServerOptions(std::move(options));
  }
  server = std::make_unique<http::Server>(address, std::move(handler), std::move(options));
  logger::Infof("Server is running on {}", address);
  return {};
}

}  // namespace spacetally::server
