#include "server/flags.h"

#include "flags/flags.h"

namespace spacetally::server {
namespace {

RateLimitFlags& Values() {
  static RateLimitFlags v;
  return v;
}

const flags::Declaration kDeclaration(flags::Order::kServer, [](flags::Application& app) {
  app.AddFlag("rate_limit_interval", "rate limit interval")
      .Default("1s")
      .Duration(&Values().interval_ns);
  app.AddFlag("rate_limit_size", "rate limit size").Default("100").Integer(&Values().size);
  app.AddFlag("use_ratelimit", "use rate limit").Switch(&Values().use);
});

}  // namespace

const RateLimitFlags& RateLimitFlagValues() { return Values(); }

}  // namespace spacetally::server
