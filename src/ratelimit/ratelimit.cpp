// PLACEHOLDER until the rate limit issue lands.
#include "ratelimit/ratelimit.h"

namespace spacetally::ratelimit {

class RateLimiter {};

Result<std::shared_ptr<RateLimiter>> NewRateLimiter(int64_t, int64_t) {
  return Error("rate limit not built yet");
}

}  // namespace spacetally::ratelimit
