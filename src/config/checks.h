// The checks the rows of config.h name (their last column): each refuses a
// value with "invalid <key> <value>: <why>" and may tidy it. Validate runs
// them before the service starts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace spacetally::config {

// Accepts everything.
struct NoCheck {
  template <typename T>
  Error operator()(std::string_view /*path*/, T& /*value*/) const {
    return {};
  }
};

struct NonNegativeDuration {
  Error operator()(std::string_view path, int64_t& value) const;
};

// Absolute directory paths, cleaned and without repeats; "/" itself would
// leave nothing to scan.
struct AbsoluteDirectories {
  Error operator()(std::string_view path, std::vector<std::string>& dirs) const;
};

// An absolute path to a directory that exists when the service starts,
// cleaned. Symbolic links are followed: the check is on what a scan opens.
struct ExistingDirectory {
  Error operator()(std::string_view path, std::string& dir) const;
};

struct KnownFamilies {
  Error operator()(std::string_view path, std::vector<std::string>& families) const;
};

// Absolute paths, cleaned, at depths "deeper" can report.
struct DeeperRuleChecks {
  Error operator()(std::string_view path, std::vector<DeeperRule>& rules) const;
};

struct NonNegativeCount {
  Error operator()(std::string_view path, int64_t& value) const;
};

// Patterns that can match an entry name: one with a "/" never does, as
// names hold none (exclude names whole paths).
struct NamePatterns {
  Error operator()(std::string_view path, std::vector<std::string>& patterns) const;
};

// Names of entries, not paths.
struct EntryNames {
  Error operator()(std::string_view path, std::vector<std::string>& names) const;
};

}  // namespace spacetally::config
