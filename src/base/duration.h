// Durations as people write them: "1s", "1h30m", "1.5s", "500ms", "-2m".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace spacetally {

// Parses a sequence of decimal numbers with units (ns, us, µs, ms, s, m, h),
// each with an optional fraction, the whole with an optional sign; a bare "0"
// needs no unit. Result in nanoseconds; overflow is an error.
Result<int64_t> ParseDuration(std::string_view text);

// The usual text of a duration: "1s", "1m30s", "500ms", "1.5µs", "0s".
std::string FormatDuration(int64_t nanoseconds);

}  // namespace spacetally
