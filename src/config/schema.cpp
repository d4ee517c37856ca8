// What the rows of config.h say beyond decoding: the documents' view of
// every key, and the two questions about the "scan" section that the
// collector asks (which keys the watch index cannot follow, whether answers
// need the scheduler). Generated from the rows, so a new key answers them
// by its row alone.
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "config/config.h"

namespace spacetally::config {
namespace {

// The values of the Watch and Answers columns (a row's `Kept` is kKept).
constexpr bool kKept = true;
constexpr bool kNotKept = false;
constexpr bool kScheduled = true;
constexpr bool kDirect = false;

// Whether a key whose column says `flag` is set away from its default.
template <typename T>
bool FlaggedAndSet(bool flag, const T& value, const T& default_value) {
  return flag && !(value == default_value);
}

void AddIf(bool add, std::string_view key, std::vector<std::string_view>& out) {
  if (add) out.push_back(key);
}

// A default as a file would write it.
std::string DefaultText(keytype::Text, const std::string& v) { return v; }
std::string DefaultText(keytype::Int, int64_t v) { return std::to_string(v); }
std::string DefaultText(keytype::Duration, int64_t v) { return FormatDuration(v); }
std::string DefaultText(keytype::UnitDuration, int64_t v) { return FormatDuration(v); }
std::string DefaultText(keytype::Bool, bool v) { return v ? "true" : "false"; }
std::string DefaultText(keytype::TextList, const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}
std::string DefaultText(keytype::DeeperRules, const std::vector<DeeperRule>& v) {
  return v.empty() ? "" : "(rules)";
}

}  // namespace

std::vector<KeyDoc> SchemaDocs() {
  const Config defaults;
  const Settings settings;
  std::vector<KeyDoc> out;
  // clang-format off
#define SPACETALLY_DOC(PREFIX, RECORD, TYPE, FIELD, KEY, DESCRIPTION) \
  out.push_back(KeyDoc{std::string(PREFIX) + (KEY), #TYPE,           \
                       DefaultText(keytype::TYPE{}, (RECORD).FIELD), DESCRIPTION});
#define SPACETALLY_LOG_DOC(TYPE, FIELD, KEY, DEFAULT, CHECK, ...) \
  SPACETALLY_DOC("log.", defaults.logging, TYPE, FIELD, KEY, "")
#define SPACETALLY_SERVICE_DOC(TYPE, FIELD, KEY, DEFAULT, CHECK, ...) \
  SPACETALLY_DOC("", defaults, TYPE, FIELD, KEY, "")
#define SPACETALLY_SCAN_DOC(TYPE, FIELD, KEY, DEFAULT, CHECK, DESCRIPTION, WATCH, ANSWERS) \
  SPACETALLY_DOC("scan.", defaults.scan, TYPE, FIELD, KEY, DESCRIPTION)
#define SPACETALLY_SETTINGS_DOC(TYPE, FIELD, KEY, DEFAULT, CHECK, ...) \
  SPACETALLY_DOC("", settings, TYPE, FIELD, KEY, "")
  SPACETALLY_LOG_KEYS(SPACETALLY_LOG_DOC)
  SPACETALLY_SERVICE_KEYS(SPACETALLY_SERVICE_DOC)
  SPACETALLY_SCAN_KEYS(SPACETALLY_SCAN_DOC)
  SPACETALLY_SETTINGS_KEYS(SPACETALLY_SETTINGS_DOC)
#undef SPACETALLY_DOC
#undef SPACETALLY_LOG_DOC
#undef SPACETALLY_SERVICE_DOC
#undef SPACETALLY_SCAN_DOC
#undef SPACETALLY_SETTINGS_DOC
  // clang-format on
  return out;
}

std::vector<std::string_view> KeysWatchCannotKeep(const ScanConfig& scan) {
  const ScanConfig defaults;
  std::vector<std::string_view> out;
#define SPACETALLY_NOT_KEPT(TYPE, FIELD, KEY, DEFAULT, CHECK, DESCRIPTION, WATCH, ANSWERS) \
  AddIf(FlaggedAndSet(!k##WATCH, scan.FIELD, defaults.FIELD), "scan." KEY, out);
  SPACETALLY_SCAN_KEYS(SPACETALLY_NOT_KEPT)
#undef SPACETALLY_NOT_KEPT
  return out;
}

bool NeedsScheduler(const ScanConfig& scan) {
  const ScanConfig defaults;
  bool needs = false;
#define SPACETALLY_SCHEDULED(TYPE, FIELD, KEY, DEFAULT, CHECK, DESCRIPTION, WATCH, ANSWERS) \
  needs = needs | FlaggedAndSet(k##ANSWERS, scan.FIELD, defaults.FIELD);
  SPACETALLY_SCAN_KEYS(SPACETALLY_SCHEDULED)
#undef SPACETALLY_SCHEDULED
  return needs;
}

}  // namespace spacetally::config
