#include "utils/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace spacetally::utils {

bool FileExists(const std::string& path, Os& os) {
  struct stat st;
  return os.Stat(path, &st).ok();
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes, Os& os) {
  Result<UniqueFd> fd = os.Open(path, O_RDONLY | O_CLOEXEC, 0);
  if (!fd.ok()) return fd.error();
  return ReadAll(fd->get(), path, max_bytes);
}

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
    if (data.size() + static_cast<size_t>(n) > max_bytes) {
      return Error("read " + path + ": file too large");
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace spacetally::utils
