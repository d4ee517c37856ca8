// The records of the configuration file, with their YAML keys and built-in
// defaults. Decoding them is config_file.h; the flags are flags.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace spacetally::config {

// The log settings, nested under the key "log".
struct LogConfig {
  std::string level = "debug";                     // "log.level"
  std::string log_path = "/var/log/exporter.log";  // "log.log_path"
  std::string max_size = "10MB";                   // "log.max_size", parsed by the log set-up
  int64_t max_age = 604'800'000'000'000;           // "log.max_age", nanoseconds (168h)
};

// The "scan" section: how scans are shared, cached and scoped. Everything
// off (the default, and what a file without the section gives) means every
// scrape runs a fresh scan of its own, as the service always did.
struct ScanConfig {
  bool share_inflight = false;        // "share_inflight"
  int64_t cache_for = 0;              // "cache_for", nanoseconds; 0: off
  int64_t refresh_every = 0;          // "refresh_every", nanoseconds; 0: off
  bool self_metrics = false;          // "self_metrics"
  std::vector<std::string> exclude;   // "exclude": absolute directory paths
  bool one_filesystem = false;        // "one_filesystem"
  bool honor_scrape_timeout = false;  // "honor_scrape_timeout"

  bool operator==(const ScanConfig&) const = default;
};

// Refuses what the decoder cannot: a negative duration, an exclude entry that
// is not an absolute path or is "/" itself. Cleans the exclude entries
// ("/srv//backup/" becomes "/srv/backup").
[[nodiscard]] Error ValidateScanConfig(ScanConfig& scan);

// The common configuration: what the service itself runs with.
struct Config {
  LogConfig logging;                      // "log"
  std::string address = "127.0.0.1";      // "address"
  int64_t port = 8080;                    // "port"
  std::string metrics_path = "/metrics";  // "metricsPath"
  // The web configuration file (HTTPS, basic auth); empty: plain HTTP.
  std::string web_config_file;  // "web_config_file"
  ScanConfig scan;              // "scan"
};

// The built-in defaults; every new Server starts with a copy.
inline const Config& DefaultConfig() {
  static const Config kDefaults;
  return kDefaults;
}

// The exporter settings, read from the same file. Nothing in the service
// acts on them beyond set-up.
struct Settings {
  std::string scrape_uri;  // "scrape_uri"
  bool insecure = false;   // "insecure"
};

}  // namespace spacetally::config
