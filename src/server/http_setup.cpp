#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "base/strings.h"
#include "exporter/registry.h"
#include "logger/logger.h"
#include "server/flags.h"
#include "server/landing_page.h"
#include "server/ratelimit.h"
#include "server/server.h"

namespace spacetally::server {
namespace {

// The metrics path becomes a route beside three fixed ones; a path that is
// empty, relative or equal to one of them would silently shadow a route or
// never be reachable, so the start is refused instead.
spacetally::Error CheckMetricsPath(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    return spacetally::Error("invalid metrics path " + Quote(path) + ": it must start with \"/\"");
  }
  if (path == "/" || path == "/healthz" || path == "/favicon.ico") {
    return spacetally::Error("invalid metrics path " + Quote(path) + ": it is a route of its own");
  }
  return {};
}

}  // namespace

spacetally::Error Server::setupHttpServer() {
  exporter::RegisterPrometheus(*promReg);

  auto mux = std::make_shared<http::ServeMux>();
  if (auto err = CheckMetricsPath(CommonConfig.MetricsPath)) return err;
  if (auto err = exporter::ValidateScanConfig(CommonConfig.Scan)) return err;
  (void)mux->Handle("/healthz", [this](http::ResponseWriter& w, const http::Request& r) { healthzHandler(w, r); });
  (void)mux->Handle(CommonConfig.MetricsPath,
                    [this](http::ResponseWriter& w, const http::Request& r) { ServeHTTP(w, r); });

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
    limiter = std::move(made).value();
    Use({Ratelimit(limiter)});
  }
  exporter::ConfigureScans(CommonConfig.Scan, [limiter] { return limiter ? limiter->refused() : 0; });

  std::string address = fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port);
  std::string line = fmt::format("Listening and serving {} on [{}://{}]\n", Name, "http", address);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  auto page = NewLandingPage("", Name, {{CommonConfig.MetricsPath, "Metrics"}, {"/healthz", "Health Check"}}, Version);
  if (!page.ok()) {
    logger::Errorf("Failed to create landing page: {}", page.error().message());
    return page.error();
  }
  auto landing = std::make_shared<LandingPageHandler>(std::move(page).value());
  auto icon = std::make_shared<favicon>();
  (void)mux->Handle("/", [landing](http::ResponseWriter& w, const http::Request& r) { landing->ServeHTTP(w, r); });
  (void)mux->Handle("/favicon.ico", [icon](http::ResponseWriter& w, const http::Request& r) { icon->ServeHTTP(w, r); });

  server = std::make_unique<http::Server>(
      address, [mux](http::ResponseWriter& w, const http::Request& r) { mux->ServeHTTP(w, r); });
  logger::Infof("Server is running on {}", address);
  return {};
}

}  // namespace spacetally::server
