/*
 * Answers whether a path exists by asking the given system layer for its status, without opening
 * it.
 */
#include "utils/files.h"

#include <sys/stat.h>

namespace spacetally::utils {

bool FileExists(const std::string& path, Os& os) {
  struct stat st;
  // Every failure of Stat gives false, not just a missing path, so false doesn't prove absence; st
  // is filled only because the call needs it.
  return os.Stat(path, &st).ok();
}

}  // namespace spacetally::utils
