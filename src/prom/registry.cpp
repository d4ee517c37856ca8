// PLACEHOLDER until the metrics library lands: serves an empty exposition.
#include "prom/registry.h"

namespace spacetally::prom {


std::unique_ptr<Registry> NewRegistry() { return std::make_unique<Registry>(); }

http::Handler HandlerFor(Registry&, HandlerOpts) {
  return [](http::ResponseWriter& w, const http::Request&) {
    w.header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
    w.WriteHeader(200);
  };
}

}  // namespace spacetally::prom
