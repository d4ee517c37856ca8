// The rate-limit middleware of the metrics route.
#pragma once

#include <memory>

#include "ratelimit/ratelimit.h"
#include "server/server.h"

namespace spacetally::server {

// Logs "ratelimit middleware init" (info) and the debug line with the flag
// values, and returns the middleware over the limiter: each metrics request
// takes a token or is refused with 429 "rate limited" through Fail.
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter);

}  // namespace spacetally::server
