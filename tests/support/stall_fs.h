// A FUSE filesystem whose operations stop answering on demand, like a
// network filesystem whose server has gone away (stall_fs.py beside this
// file, on Debian's fuse3 and python3-fusepy). Mount it only in a private
// mount namespace (PrivateTmp), so that nothing outside the test meets it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace spacetally::testing {

class StallFs final {
 public:
  // Why it cannot run here (no /dev/fuse, no fusepy), or empty.
  static std::string Unavailable();

  // Mirrors `backing` at `mount_point`; blocks while the file `control`
  // lists paths. Check mounted().
  StallFs(const std::string& backing, std::string mount_point, std::string control);
  // Releases every call, stops the daemon and detaches the mount.
  ~StallFs();
  StallFs(const StallFs&) = delete;
  StallFs& operator=(const StallFs&) = delete;

  bool mounted() const { return mounted_; }
  // Every operation at or below one of `paths` (inside the filesystem, "/"
  // for all of it) waits until Release.
  void Block(const std::vector<std::string>& paths) const;
  void Release() const;

 private:
  std::string mount_point_;
  std::string control_;
  std::unique_ptr<Process> daemon_;
  bool mounted_ = false;
};

// For RunChildCase: a private mount namespace with a fresh tmpfs on /tmp,
// holding the empty folder `aux` (an absolute path below /tmp; may be null).
// Only system calls, as the forked child of a threaded process may not
// allocate. The /tmp it covers stays open on a descriptor the child keeps
// across exec, for ReachablePath.
bool PrivateTmp(const char* aux);

// `path` as the calling process can reach it: below PrivateTmp's tmpfs, a
// path in the covered /tmp (a checkout and its build may live there) is
// reached through the descriptor kept for it; elsewhere `path` itself.
std::string ReachablePath(const std::string& path);

}  // namespace spacetally::testing
