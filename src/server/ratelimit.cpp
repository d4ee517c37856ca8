#include "server/ratelimit.h"

#include <utility>

#include "base/duration.h"
#include "http/refusals.h"
#include "logger/logger.h"

namespace spacetally::server {

HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter) {
  logger::Infof("ratelimit middleware init");
  // The limiter was built from "--rate_limit_interval" and "--rate_limit_size",
  // so its own values are the flag values.
  logger::Debugf("ratelimit middleware init rateLimitInterval: {}, rateLimitSize: {}\n",
                 FormatDuration(limiter->period_ns()), limiter->capacity());
  return [limiter = std::move(limiter)](Request& req) {
    // A refusal is not logged: under a flood that would turn every refused
    // request into a disk write.
    if (Error err = limiter->Get()) {
      http::CountRefused(http::kRefusedRateLimited);
      req.error = std::move(err);
      req.Fail(429);
    }
  };
}

}  // namespace spacetally::server
