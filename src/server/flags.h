// The flags this module declares: the rate limit.
#pragma once

#include <cstdint>

namespace spacetally::server {

struct RateLimitFlags {
  int64_t interval_ns = 1'000'000'000;  // "--rate_limit_interval", default 1s
  int64_t size = 100;                   // "--rate_limit_size"
  bool use = false;                     // "--use_ratelimit"
};

// The parsed values; read-only once the command line has been parsed.
const RateLimitFlags& RateLimitFlagValues();

}  // namespace spacetally::server
