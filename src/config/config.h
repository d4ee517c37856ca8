// The records of the configuration file and the schema they are made from.
//
// Every key of the file is one row of the lists below:
//
//   X(Type, field, "key", default, Check)
//
// - Type says how the value is written and what the field holds: Text
//   (std::string; any scalar, as written), Int (int64_t), Duration (int64_t
//   nanoseconds: "90s", "1h30m" or a count), UnitDuration (the same, but
//   a bare count other than 0 is refused: "10" is not 10ns), Bool (the YAML 1.1 spellings),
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
// As Duration, but a bare number other than 0 is refused: it needs a unit.
struct UnitDuration {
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
// it is logged at warning. Its rows carry three more columns:
//
//   X(Type, field, "key", default, Check, "description", Watch, Answers)
//
// - description: one line, for the next engineer and the key's messages.
// - Watch: Kept when the watch index follows the key, NotKept when a value
//   other than the default makes every answer a full scan instead (the
//   index keeps allocated bytes per directory down to depth 2 and reads
//   every entry a listing holds).
// - Answers: Scheduled when a value other than the default makes scrapes
//   take their answers from the scan scheduler, Direct when it only changes
//   what a scan enters or reports.
#define SPACETALLY_SCAN_KEYS(X)                                                              \
  X(Text, root, "root", "/", ExistingDirectory,                                              \
    "the directory scanned and reported as \"/\" (a host's tree mounted at a prefix)", Kept,  \
    Direct)                                                                                  \
  X(Bool, share_inflight, "share_inflight", false, NoCheck,                                  \
    "a scrape that comes while a scan runs answers from that scan", Kept, Scheduled)         \
  X(UnitDuration, cache_for, "cache_for", 0, NonNegativeDuration,                            \
    "answers from the last complete scan this young; 0: off", Kept, Scheduled)              \
  X(UnitDuration, refresh_every, "refresh_every", 0, NonNegativeDuration,                    \
    "background scans on this period, start to start; 0: off", Kept, Scheduled)             \
  X(Bool, self_metrics, "self_metrics", false, NoCheck,                                      \
    "the exporter's own families in every answer", Kept, Scheduled)                          \
  X(TextList, exclude, "exclude", {}, AbsoluteDirectories,                                   \
    "absolute directory paths never entered, cleaned by the check", Kept, Direct)            \
  X(Bool, one_filesystem, "one_filesystem", false, NoCheck,                                  \
    "mounts other than the root's are not entered", Kept, Direct)                            \
  X(Bool, honor_scrape_timeout, "honor_scrape_timeout", false, NoCheck,                      \
    "a scan every waiting scraper gave up on is stopped", Kept, Scheduled)                   \
  X(UnitDuration, stall_timeout, "stall_timeout", 10'000'000'000 /* 10s */,                  \
    NonNegativeDuration,                                                                     \
    "how long one filesystem call may go unanswered before its directory is given up",       \
    Kept, Direct)                                                                            \
  X(TextList, families, "families", {}, KnownFamilies,                                       \
    "optional families: entries, apparent_bytes, latest_mtime", NotKept, Direct)             \
  X(DeeperRules, deeper, "deeper", {}, DeeperRuleChecks,                                     \
    "entries reported below depth 2 under given paths", NotKept, Direct)                     \
  X(Int, max_series, "max_series", 0, NonNegativeCount,                                      \
    "a bound on the samples of one answer; 0: none, or 10,000 with deeper", NotKept, Direct) \
  X(Int, top_owners, "top_owners", 0, NonNegativeCount,                                      \
    "owners reported per depth-1 and depth-2 entry; 0: off", NotKept, Direct)                \
  X(TextList, exclude_patterns, "exclude_patterns", {}, NamePatterns,                        \
    "shell patterns on entry names left out", NotKept, Direct)                               \
  X(TextList, exclude_if_present, "exclude_if_present", {}, EntryNames,                      \
    "a directory holding an entry of one of these names is left out", NotKept, Direct)       \
  X(Bool, watch, "watch", false, NoCheck,                                                    \
    "answers from an index kept current by fanotify (CAP_SYS_ADMIN)", Kept, Scheduled)       \
  X(UnitDuration, audit_every, "audit_every", 21'600'000'000'000 /* 6h */,                   \
    NonNegativeDuration, "with watch: a full walk that checks the index; 0: off", Kept,      \
    Direct)

// The top-level keys of the exporter settings, read from the same file.
#define SPACETALLY_SETTINGS_KEYS(X)                                      \
  X(Text, scrape_uri, "scrape_uri", "", NoCheck)                         \
  X(Bool, insecure, "insecure", false, NoCheck)

#define SPACETALLY_CONFIG_FIELD(TYPE, FIELD, KEY, DEFAULT, CHECK, ...) \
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

// One row as the documents describe it, for the tests that hold the README,
// the example file and the manual page to the rows.
struct KeyDoc {
  std::string path;              // "scan.cache_for"
  std::string_view type;         // the row's type: "Text", "UnitDuration", ...
  std::string default_text;      // the default as a file would write it ("10s", "false", "")
  std::string_view description;  // scan rows only
};
std::vector<KeyDoc> SchemaDocs();

// The "scan" keys `scan` sets away from their defaults that the watch index
// cannot follow ("scan.families", ...), in the order of the rows.
std::vector<std::string_view> KeysWatchCannotKeep(const ScanConfig& scan);
// Whether `scan` sets a key whose answers come from the scan scheduler.
bool NeedsScheduler(const ScanConfig& scan);

}  // namespace spacetally::config
