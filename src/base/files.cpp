/*
 * Reads a descriptor to its end in chunks of at most 8 KiB; the path variant opens the file first
 * and, on failure, tells the caller whether the open or the read failed.
 */
#include "base/files.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace spacetally {

Result<std::string> ReadAll(int fd, const std::string& path, size_t max_bytes) {
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("read", path, errno);
    }
    if (n == 0) break;
    // Checked before the append, so data never grows past max_bytes; a file of exactly max_bytes
    // still passes.
    if (data.size() + static_cast<size_t>(n) > max_bytes) {
      return Error("read " + path + ": file too large");
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes, Os& os,
                             ReadStep* failed_step) {
  Result<UniqueFd> fd = os.Open(path, O_RDONLY | O_CLOEXEC, 0);
  if (!fd.ok()) {
    if (failed_step != nullptr) *failed_step = ReadStep::kOpen;
    return fd.error();
  }
  Result<std::string> data = ReadAll(fd->get(), path, max_bytes);
  if (!data.ok() && failed_step != nullptr) *failed_step = ReadStep::kRead;
  return data;
}

}  // namespace spacetally
