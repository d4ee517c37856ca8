// Symbolic links followed to their targets, for analyses that follow links
// to non-directories (SetFollowSymlinks): the target's path resolved as the
// kernel would, one link at a time, and its status.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/error.h"

namespace spacetally::analyze {

// The status of the target of the link at `path`; nullopt when the target is
// a directory (never entered, the link counts as itself).
Result<std::optional<struct stat>> FollowSymlink(const std::string& path);

}  // namespace spacetally::analyze
