/*
 * Runs a Python daemon that mirrors a folder through FUSE, and sets up the private /tmp to mount
 * it in. One control file steers the daemon: Block writes paths into it and Release unlinks it.
 * PrivateTmp keeps the covered /tmp on a fixed descriptor, through which ReachablePath still finds
 * the daemon's script when the checkout lies below /tmp.
 */
#include "stall_fs.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <utility>

namespace spacetally::testing {

namespace {
constexpr char kPython[] = "/usr/bin/python3";
// Where PrivateTmp keeps the /tmp it covers: a fixed number, as the child
// that uses it is a new program image that knows nothing of its parent.
constexpr int kCoveredTmpFd = 517;
}  // namespace

std::string StallFs::Unavailable() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse here";
  std::string out;
  if (RunCommand(std::string(kPython) + " -c 'import fusepy'", &out) != 0) {
    return "python3-fusepy is not installed: " + out;
  }
  return "";
}

StallFs::StallFs(const std::string& backing, std::string mount_point, std::string control)
    : mount_point_(std::move(mount_point)), control_(std::move(control)) {
  daemon_ = std::make_unique<Process>(
      kPython, std::vector<std::string>{
                   ReachablePath(std::string(SPACETALLY_SOURCE_DIR) + "/tests/support/stall_fs.py"),
                   backing, mount_point_, control_});
  mounted_ = PollUntil(
      [&] {
        // The spaces match the mount point as a whole field, so /tmp/m is not found in /tmp/mnt.
        return ReadFile("/proc/self/mountinfo").find(" " + mount_point_ + " ") != std::string::npos;
      },
      std::chrono::seconds(20));
}

StallFs::~StallFs() {
  // Release comes first so that stalled calls can finish before Process's destructor kills the
  // daemon.
  Release();
  daemon_.reset();
  ::umount2(mount_point_.c_str(), MNT_DETACH);
}

void StallFs::Block(const std::vector<std::string>& paths) const {
  std::string text;
  for (const std::string& p : paths) text += p + "\n";
  std::ofstream(control_, std::ios::trunc) << text;
}

void StallFs::Release() const { ::unlink(control_.c_str()); }

bool PrivateTmp(const char* aux) {
  // Not close-on-exec: the child keeps it.
  const int covered = ::open("/tmp", O_PATH | O_DIRECTORY);  // NOLINT(android-cloexec-open)
  if (covered < 0 || ::dup2(covered, kCoveredTmpFd) != kCoveredTmpFd) return false;
  ::close(covered);
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", "/tmp", "tmpfs", 0, "size=64m") == 0 &&
         (aux == nullptr || ::mkdir(aux, 0755) == 0);
}

std::string ReachablePath(const std::string& path) {
  // An open descriptor 517 is the sign that PrivateTmp ran. Dropping the four characters of "/tmp"
  // turns /tmp/a/b into /proc/self/fd/517/a/b.
  if (!path.starts_with("/tmp/") || ::fcntl(kCoveredTmpFd, F_GETFD) < 0) return path;
  return "/proc/self/fd/" + std::to_string(kCoveredTmpFd) + path.substr(4);
}

}  // namespace spacetally::testing
