// PLACEHOLDER contract of the token bucket.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"

namespace spacetally::ratelimit {

class RateLimiter;

// Size 0 or less: "limit must be greater than zero"; period 0 or less:
// "invalid limit" (the size is tested first).
Result<std::shared_ptr<RateLimiter>> NewRateLimiter(int64_t period_ns, int64_t size);

}  // namespace spacetally::ratelimit
