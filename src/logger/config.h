// The log settings record, nested under the key "log" of the configuration.
#pragma once

#include <cstdint>
#include <string>

namespace spacetally::logger {

struct Config {
  std::string level = "debug";                    // "log.level"
  std::string log_path = "/var/log/exporter.log";  // "log.log_path"
  std::string max_size = "10MB";                   // "log.max_size", parsed by the log set-up
  int64_t max_age = 604'800'000'000'000;           // "log.max_age", nanoseconds (168h)
};

}  // namespace spacetally::logger
