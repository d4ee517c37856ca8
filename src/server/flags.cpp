/*
 * Hands the flag parser pointers into one file-wide struct, which the accessor then exposes as
 * const; flags must be declared before parsing and read after it.
 */
#include "server/flags.h"

namespace spacetally::server {
namespace {

RateLimitFlags values;

}  // namespace

void DeclareFlags(flags::Application& app) {
  app.AddFlag("rate_limit_interval", "rate limit interval")
      .Default("1s")
      .Duration(&values.interval_ns);
  app.AddFlag("rate_limit_size", "rate limit size").Default("100").Integer(&values.size);
  app.AddFlag("use_ratelimit", "use rate limit").Switch(&values.use);
}

const RateLimitFlags& RateLimitFlagValues() { return values; }

}  // namespace spacetally::server
