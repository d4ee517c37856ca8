// PLACEHOLDER until the command-line code lands.
#include "base/duration.h"

namespace spacetally {

Result<int64_t> ParseDuration(std::string_view text) { return Error("time: invalid duration " + std::string(text)); }
std::string FormatDuration(int64_t nanoseconds) { return std::to_string(nanoseconds) + "ns"; }

}  // namespace spacetally
