/*
 * Tests decoded settings one key at a time and stops at the first bad element, returning an error
 * worded by Invalid; an empty Error means the value passed. The checks hold no state, so a result
 * depends on the arguments alone, except that ExistingDirectory also asks the filesystem. Those
 * that take directory paths write them back in CleanPath form, while the others leave the value as
 * it was.
 */
#include "config/checks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/duration.h"
#include "base/path.h"
#include "base/strings.h"

namespace spacetally::config {
namespace {

Error Invalid(std::string_view path, const std::string& value, std::string_view why) {
  return Error("invalid " + std::string(path) + " " + value + ": " + std::string(why));
}

}  // namespace

Error NonNegativeDuration::operator()(std::string_view path, int64_t& value) const {
  if (value < 0) return Invalid(path, FormatDuration(value), "it must not be negative");
  return {};
}

Error AbsoluteDirectories::operator()(std::string_view path, std::vector<std::string>& dirs) const {
  // Built aside, so a refusal part way through leaves dirs unchanged.
  std::vector<std::string> cleaned;
  for (const std::string& dir : dirs) {
    if (dir.empty() || dir[0] != '/') {
      return Invalid(path, Quote(dir), "it must be an absolute path");
    }
    // Cleaning comes before both tests below: "/srv//backup/" and "/srv/backup" become one entry,
    // kept at its first position.
    std::string clean = CleanPath(dir);
    if (clean == "/") return Invalid(path, Quote(dir), "it would leave nothing to scan");
    if (std::find(cleaned.begin(), cleaned.end(), clean) == cleaned.end()) {
      cleaned.push_back(std::move(clean));
    }
  }
  dirs = std::move(cleaned);
  return {};
}

Error ExistingDirectory::operator()(std::string_view path, std::string& dir) const {
  if (dir.empty() || dir[0] != '/') {
    return Invalid(path, Quote(dir), "it must be an absolute path");
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return Invalid(path, Quote(dir), "it must be an existing directory: " + ErrnoText(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Invalid(path, Quote(dir), "it is not a directory");
  dir = CleanPath(dir);
  return {};
}

Error KnownFamilies::operator()(std::string_view path, std::vector<std::string>& families) const {
  for (const std::string& family : families) {
    // Exact, case-sensitive names; an empty list passes.
    if (family != "entries" && family != "apparent_bytes" && family != "latest_mtime") {
      return Invalid(path, Quote(family), "it must be entries, apparent_bytes or latest_mtime");
    }
  }
  return {};
}

Error DeeperRuleChecks::operator()(std::string_view path, std::vector<DeeperRule>& rules) const {
  // Rules are cleaned in place, so a refusal at the second leaves the first already cleaned.
  for (DeeperRule& rule : rules) {
    if (rule.path.empty() || rule.path[0] != '/') {
      return Invalid(path, Quote(rule.path), "the path must be absolute");
    }
    rule.path = CleanPath(rule.path);
    // A rule written without a depth still holds 0 and is refused here. The message spells out the
    // upper bound, so it must change together with kMaxDeeperDepth.
    if (rule.depth < 3 || rule.depth > kMaxDeeperDepth) {
      return Invalid(path, Quote(rule.path) + " depth " + std::to_string(rule.depth),
                     "the depth must be 3 to 8");
    }
  }
  return {};
}

Error NonNegativeCount::operator()(std::string_view path, int64_t& value) const {
  // Zero passes: the count keys use it as their default.
  if (value < 0) return Invalid(path, std::to_string(value), "it must not be negative");
  return {};
}

Error NamePatterns::operator()(std::string_view path, std::vector<std::string>& patterns) const {
  for (const std::string& p : patterns) {
    if (p.empty()) return Invalid(path, Quote(p), "it matches nothing");
    if (p.find('/') != std::string::npos) {
      return Invalid(path, Quote(p), "it matches nothing: entry names hold no \"/\"");
    }
  }
  return {};
}

Error EntryNames::operator()(std::string_view path, std::vector<std::string>& names) const {
  for (const std::string& name : names) {
    // The dot names are compared whole, so ".nobackup" passes.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
      return Invalid(path, Quote(name), "it must be an entry name");
    }
  }
  return {};
}

}  // namespace spacetally::config
