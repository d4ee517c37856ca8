// The flags this module declares (the rate limit), and the program's whole
// command line.
#pragma once

#include <cstdint>

#include "flags/flags.h"

namespace spacetally::server {

// Declares the program's command line on a fresh `app`, in the order of its
// usage text: the parser's own flags with "-h" for help, then the flags of
// module config, then the rate-limit flags.
void DeclareCommandLine(flags::Application& app);

// Declares "--rate_limit_interval", "--rate_limit_size" and "--use_ratelimit".
void DeclareFlags(flags::Application& app);

struct RateLimitFlags {
  int64_t interval_ns = 1'000'000'000;  // "--rate_limit_interval", default 1s
  int64_t size = 100;                   // "--rate_limit_size"
  bool use = false;                     // "--use_ratelimit"
};

// The parsed values; read-only once the command line has been parsed.
const RateLimitFlags& RateLimitFlagValues();

}  // namespace spacetally::server
