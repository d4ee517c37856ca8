// PLACEHOLDER until the rate limit issue lands.
#include "server/ratelimit.h"

namespace spacetally::server {

HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter>) {
  return [](Request&) {};
}

}  // namespace spacetally::server
