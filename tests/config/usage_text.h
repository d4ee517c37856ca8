// The program's usage text at 80 columns, as the parser and the binary must
// both print it.
#pragma once

namespace spacetally {

inline constexpr char kUsageAt80Columns[] =
    "usage: spacetally [<flags>]\n"
    "\n"
    "Flags:\n"
    "  -h, --help                    Show context-sensitive help (also try\n"
    "                                --help-long and --help-man).\n"
    "  -s, --scrape_uri=SCRAPE_URI   Scrape URI\n"
    "      --insecure                Ignore server certificate if using https,\n"
    "                                Default: false.\n"
    "  -c, --config=\"/etc/kelvo-exporter/spacetally.yaml\"  \n"
    "                                Configuration file\n"
    "      --rate_limit_interval=1s  rate limit interval\n"
    "      --rate_limit_size=100     rate limit size\n"
    "      --use_ratelimit           use rate limit\n"
    "\n";

}  // namespace spacetally
