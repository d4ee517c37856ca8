// Reading whole files: configuration, argument and key files and the
// process's own /proc entries.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/os.h"

namespace spacetally {

// The largest file ReadFile takes by default. Configuration and argument
// files are a few hundred bytes; the cap keeps a mistaken path such as
// /dev/zero from eating all memory.
inline constexpr size_t kMaxReadBytes = size_t{16} << 20;

// Everything left to read on `fd`, which is named `path` in errors ("read
// <path>: <reason>", "read <path>: file too large").
[[nodiscard]] Result<std::string> ReadAll(int fd, const std::string& path,
                                          size_t max_bytes = kMaxReadBytes);

// Which step of ReadFile failed, for callers that word the two apart.
enum class ReadStep { kOpen, kRead };

// The whole content of a file. Errors read "open <path>: <reason>",
// "read <path>: <reason>" or "read <path>: file too large"; `failed_step`,
// when given, says which of the two steps failed.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path,
                                           size_t max_bytes = kMaxReadBytes, Os& os = RealOs(),
                                           ReadStep* failed_step = nullptr);

}  // namespace spacetally
