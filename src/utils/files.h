// Small file helpers shared by the command line and the configuration code.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "base/os.h"

namespace spacetally::utils {

// True when the status of the path can be read (whatever the file is).
[[nodiscard]] bool FileExists(const std::string& path, Os& os = RealOs());

// Reading lives in base/files.h; these names remain for the configuration
// file's readers.
using spacetally::kMaxReadBytes;
using spacetally::ReadAll;
using spacetally::ReadFile;

}  // namespace spacetally::utils
