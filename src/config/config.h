// The records of the configuration file and the schema they are made from.
//
// Every key of the file is one row of the lists below:
//
//   X(Type, field, "key", default, Check)
//
// - Type says how the value is written and what the field holds: Text
//   (std::string; any scalar, as written), Int (int64_t), Duration (int64_t
//   nanoseconds: "90s", "1h30m" or a count), Bool (the YAML 1.1 spellings),
//   TextList (std::vector<std::string>; a sequence of scalars), DeeperRules
//   (std::vector<DeeperRule>; a sequence of mappings with "path" and
//   "depth").
// - field is the member of the record the key fills, with `default` as its
//   initial value; the record types below are generated from the rows.
// - Check runs on the decoded value before the service starts (Validate); a
//   refusal stops the start. NoCheck accepts everything.
//
// The decoder (config_file.cpp), the defaults (DefaultConfig), the checks
// and the list of keys that the README and dist/spacetally.yaml are tested
// against all come from these rows, so adding a key is one row plus the code
// that uses its field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace spacetally::config {

// One rule of "scan.deeper": below `path`, entries are reported down to
// `depth` levels below "/".
struct DeeperRule {
  std::string path;   // "path": absolute, cleaned by the check
  int64_t depth = 0;  // "depth": 3 to kMaxDeeperDepth
  // The line of the file that writes the rule, for messages; 0 when it comes
  // from elsewhere. Not part of what the rule means.
  int64_t line = 0;
  bool operator==(const DeeperRule& o) const { return path == o.path && depth == o.depth; }
};

inline constexpr int64_t kMaxDeeperDepth = 8;
// The bound on the samples of one answer when "deeper" is set and
// "max_series" is not.
inline constexpr int64_t kDefaultMaxSeriesWithDeeper = 10'000;

// The value types a row may name (the first column).
namespace keytype {
struct Text {
  using Value = std::string;
};
struct Int {
  using Value = int64_t;
};
struct Duration {
  using Value = int64_t;
};
struct Bool {
  using Value = bool;
};
struct TextList {
  using Value = std::vector<std::string>;
};
struct DeeperRules {
  using Value = std::vector<DeeperRule>;
};
}  // namespace keytype

// clang-format off

// The section "log": the log settings.
#define SPACETALLY_LOG_KEYS(X)                                           \
  X(Text, level, "level", "debug", NoCheck)                              \
  X(Text, log_path, "log_path", "/var/log/exporter.log", NoCheck)        \
  /* parsed by the log set-up, which refuses what does not parse */      \
  X(Text, max_size, "max_size", "10MB", NoCheck)                         \
  X(Duration, max_age, "max_age", 604'800'000'000'000 /* 168h */, NoCheck)

// The top-level keys of the common configuration. "metricsPath" is checked
// where the routes are known (server/http_setup.cpp).
#define SPACETALLY_SERVICE_KEYS(X)                                       \
  X(Text, address, "address", "127.0.0.1", NoCheck)                      \
  X(Int, port, "port", 8080, NoCheck)                                    \
  X(Text, metrics_path, "metricsPath", "/metrics", NoCheck)              \
  /* the web configuration file (HTTPS, basic auth); empty: plain HTTP */ \
  X(Text, web_config_file, "web_config_file", "", NoCheck)

// The section "scan": how scans are shared, cached and scoped, and what an
// answer reports beyond the usage of the first two levels. Every key at
// its default (what a file without the section gives) means every scrape
// runs a fresh scan of its own, as the service always did. An unknown key in
// it is logged at warning.
#define SPACETALLY_SCAN_KEYS(X)                                          \
  X(Bool, share_inflight, "share_inflight", false, NoCheck)              \
  /* 0: off */                                                           \
  X(Duration, cache_for, "cache_for", 0, NonNegativeDuration)            \
  X(Duration, refresh_every, "refresh_every", 0, NonNegativeDuration)    \
  X(Bool, self_metrics, "self_metrics", false, NoCheck)                  \
  /* absolute directory paths, cleaned by the check */                   \
  X(TextList, exclude, "exclude", {}, AbsoluteDirectories)               \
  X(Bool, one_filesystem, "one_filesystem", false, NoCheck)              \
  X(Bool, honor_scrape_timeout, "honor_scrape_timeout", false, NoCheck)  \
  /* how long one filesystem call of a scan may go unanswered before its \
     directory is reported unreadable; 0: for ever */                    \
  X(Duration, stall_timeout, "stall_timeout", 10'000'000'000 /* 10s */,  \
    NonNegativeDuration)                                    \
  /* any of "entries", "apparent_bytes", "latest_mtime" */              \
  X(TextList, families, "families", {}, KnownFamilies)                   \
  X(DeeperRules, deeper, "deeper", {}, DeeperRuleChecks)                 \
  /* 0: no bound, or kDefaultMaxSeriesWithDeeper with "deeper" */        \
  X(Int, max_series, "max_series", 0, NonNegativeCount)                  \
  /* owners per depth-1 and depth-2 entry; 0: off */                     \
  X(Int, top_owners, "top_owners", 0, NonNegativeCount)                  \
  /* shell patterns on entry names */                                    \
  X(TextList, exclude_patterns, "exclude_patterns", {}, NamePatterns)    \
  X(TextList, exclude_if_present, "exclude_if_present", {}, EntryNames) \
  /* answers from an index kept current by fanotify (CAP_SYS_ADMIN) */   \
  X(Bool, watch, "watch", false, NoCheck)                                \
  /* with watch: a full walk that checks the index; 0: off */            \
  X(Duration, audit_every, "audit_every", 21'600'000'000'000 /* 6h */, NonNegativeDuration)

// The top-level keys of the exporter settings, read from the same file.
#define SPACETALLY_SETTINGS_KEYS(X)                                      \
  X(Text, scrape_uri, "scrape_uri", "", NoCheck)                         \
  X(Bool, insecure, "insecure", false, NoCheck)

#define SPACETALLY_CONFIG_FIELD(TYPE, FIELD, KEY, DEFAULT, CHECK) \
  keytype::TYPE::Value FIELD = DEFAULT;

// clang-format on

// The log settings, nested under the key "log".
struct LogConfig {
  SPACETALLY_LOG_KEYS(SPACETALLY_CONFIG_FIELD)
};

// The section "scan".
struct ScanConfig {
  SPACETALLY_SCAN_KEYS(SPACETALLY_CONFIG_FIELD)

  bool operator==(const ScanConfig&) const = default;
};

// The common configuration: what the service itself runs with.
struct Config {
  LogConfig logging;  // "log"
  SPACETALLY_SERVICE_KEYS(SPACETALLY_CONFIG_FIELD)
  ScanConfig scan;  // "scan"
};

// The exporter settings, read from the same file. Nothing in the service
// acts on them beyond set-up.
struct Settings {
  SPACETALLY_SETTINGS_KEYS(SPACETALLY_CONFIG_FIELD)
};

// The built-in defaults; every new Server starts with a copy.
inline const Config& DefaultConfig() {
  static const Config kDefaults;
  return kDefaults;
}

// Runs the check of every key of the common configuration, in the order of
// the rows, and returns the first refusal ("invalid <key> <value>: <why>").
// A check may tidy its value: exclude entries are cleaned ("/srv//backup/"
// becomes "/srv/backup") and repeats dropped.
[[nodiscard]] Error Validate(Config& config);
// The same for the section "scan" alone.
[[nodiscard]] Error ValidateScanConfig(ScanConfig& scan);

// Every key of the file by its path ("log.level", "scan.exclude",
// "scrape_uri"), in the order of the rows: log, service, scan, settings.
std::vector<std::string> SchemaKeys();

}  // namespace spacetally::config
