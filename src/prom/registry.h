// PLACEHOLDER contract, to be replaced by the metrics library. The service
// frame uses exactly these names.
#pragma once

#include <memory>

#include "http/http.h"

namespace spacetally::prom {

class Registry {};

// A new, empty registry.
std::unique_ptr<Registry> NewRegistry();

// Options of the metrics handler; every field at its default is what the
// service uses.
struct HandlerOpts {};

// A handler that gathers from the registry and answers in the negotiated
// exposition format and encoding. The registry must outlive the handler.
http::Handler HandlerFor(Registry& registry, HandlerOpts opts);

}  // namespace spacetally::prom
