// The common configuration record and its built-in defaults.
#pragma once

#include <cstdint>
#include <string>

#include "logger/config.h"

namespace spacetally::exporter {

struct Config {
  logger::Config Logging;               // "log"
  std::string Address = "127.0.0.1";    // "address"
  int64_t Port = 8080;                  // "port"
  std::string MetricsPath = "/metrics"; // "metricsPath"
  // The web configuration file (HTTPS, basic auth); empty: plain HTTP.
  std::string WebConfigFile;            // "web_config_file"
};

// The built-in defaults; every new Server starts with a copy.
inline const Config& DefaultConfig() {
  static const Config kDefaults;
  return kDefaults;
}

}  // namespace spacetally::exporter
