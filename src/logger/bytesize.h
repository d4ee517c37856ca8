// Human-readable byte sizes, as written for "max_size": "10MB", "10 MiB",
// "1,5KB", "512".
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace spacetally::logger {

// A number made of digits, "." and "," (commas are dropped, not read as a
// decimal point), then an optional unit after optional white space, any
// case: b, k/kb, ki/kib, m/mb, mi/mib ... e/eb, ei/eib. Decimal units are
// powers of 1000, "i" units powers of 1024. The product is cut to whole
// bytes. Errors: the number's own parse error, "unhandled size name: <unit>"
// (unit lower-cased), "too large: <text>" from 2^64 bytes on.
[[nodiscard]] Result<uint64_t> ParseBytes(std::string_view text);

// ParseBytes for the log file's size limit, which the rotator keeps as a
// signed 64-bit count: sizes of 2^63 bytes or more are refused with
// "too large: <text>" rather than wrapping negative.
[[nodiscard]] Result<int64_t> ParseLogSize(std::string_view text);

}  // namespace spacetally::logger
