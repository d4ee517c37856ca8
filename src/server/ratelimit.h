// The rate-limit middleware of the metrics route.
#pragma once

#include <memory>

#include "ratelimit/ratelimit.h"
#include "server/server.h"

namespace spacetally::server {

// Logs "ratelimit middleware init" (info) and the debug line with the
// limiter's period and size, and returns the middleware over the limiter:
// each metrics request takes a token or is refused with 429 "rate limited"
// through Fail. The middleware shares ownership of the limiter, which must not
// be null, and may run on any number of connection threads at once.
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter);

}  // namespace spacetally::server
