// File existence, as the configuration file's reader asks for it. Reading
// files is base/files.h.
#pragma once

#include <string>

#include "base/os.h"

namespace spacetally::utils {

// True when the status of the path can be read (whatever the file is).
[[nodiscard]] bool FileExists(const std::string& path, Os& os = RealOs());

}  // namespace spacetally::utils
