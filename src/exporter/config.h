// The common configuration record and its built-in defaults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "logger/config.h"

namespace spacetally::exporter {

// The "scan" section: how scans are shared, cached and scoped. Everything
// off (the default, and what a file without the section gives) means every
// scrape runs a fresh scan of its own, as the service always did.
struct ScanConfig {
  bool share_inflight = false;        // "share_inflight"
  int64_t cache_for = 0;              // "cache_for", nanoseconds; 0: off
  int64_t refresh_every = 0;          // "refresh_every", nanoseconds; 0: off
  bool self_metrics = false;          // "self_metrics"
  std::vector<std::string> exclude;  // "exclude": absolute directory paths
  bool one_filesystem = false;        // "one_filesystem"
  bool honor_scrape_timeout = false;   // "honor_scrape_timeout"

  bool operator==(const ScanConfig&) const = default;
};

// Refuses what the decoder cannot: a negative duration, an exclude entry that
// is not an absolute path or is "/" itself. Cleans the exclude entries
// ("/srv//backup/" becomes "/srv/backup").
[[nodiscard]] Error ValidateScanConfig(ScanConfig& scan);

struct Config {
  logger::Config logging;               // "log"
  std::string address = "127.0.0.1";    // "address"
  int64_t port = 8080;                  // "port"
  std::string metrics_path = "/metrics"; // "metricsPath"
  // The web configuration file (HTTPS, basic auth); empty: plain HTTP.
  std::string web_config_file;            // "web_config_file"
  ScanConfig scan;                      // "scan"
};

// The built-in defaults; every new Server starts with a copy.
inline const Config& DefaultConfig() {
  static const Config kDefaults;
  return kDefaults;
}

}  // namespace spacetally::exporter
