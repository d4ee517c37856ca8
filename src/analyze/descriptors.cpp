#include "analyze/descriptors.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>

#include "analyze/analyzer.h"

namespace spacetally::analyze {
namespace {

struct FdBudget {
  size_t held_limit;  // descriptors kept for pending subdirectories, all analyses
};

// Descriptors held for pending subdirectories, process-wide.
std::atomic<size_t> g_held_fds{0};

// Room kept for what is not a scan: listening and client connections, the
// log file, the standard streams.
size_t ReservedFds(size_t soft) { return std::max<size_t>(64, soft / 4); }

// Descriptors a scan opens and closes while it runs, not held for others: its
// own directory, the parent it walked to and one step of that walk.
constexpr size_t kFdsPerScan = 3;
// Top directories are scanned on their callers' threads, outside the pool.
constexpr size_t kConcurrentTops = 16;

// Descriptors scans open and close while they run, beside those held.
size_t TransientFds() { return kFdsPerScan * ScanSlots() + kConcurrentTops; }

const FdBudget& Budget() {
  static const FdBudget kBudget = [] {
    rlimit rl{};
    size_t soft = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
      soft = rl.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(rl.rlim_cur);
    }
    const size_t reserved = ReservedFds(soft);
    const size_t transient = TransientFds();
    const size_t left = soft > reserved + transient ? soft - reserved - transient : 0;
    return FdBudget{std::clamp<size_t>(left, 8, 4096)};
  }();
  return kBudget;
}

}  // namespace

void ReleaseDirFd(DirFd* d) {
  if (d != nullptr && d->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    d->os->CloseFd(d->fd);
    g_held_fds.fetch_sub(1, std::memory_order_relaxed);
    delete d;
  }
}

bool TryHoldFd(bool force) {
  size_t now = g_held_fds.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!force && now > Budget().held_limit) {
    g_held_fds.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

namespace {

// OpenBeneath's step on kernels before 5.6, which lack openat2: one
// component at a time, none of them followed.
int OpenEachComponent(Os& os, int from, const std::string& step, StallWatch& watch) {
  UniqueFd walk;
  for (size_t start = 0; start < step.size();) {
    size_t end = step.find('/', start);
    if (end == std::string::npos) end = step.size();
    std::string elem = step.substr(start, end - start);
    int f = walk.valid() ? walk.get() : from;
    int next = OpenWaitingForFds([&] {
      return WatchedOpen(watch, [&] {
        return os.OpenAt(f, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      });
    });
    if (next < 0) return -1;
    walk.reset(next);
    start = end + 1;
  }
  return walk.release();
}

}  // namespace

int OpenBeneath(Os& os, int at, std::string_view rel, StallWatch& watch) {
  UniqueFd cur;
  while (!rel.empty()) {
    size_t take = rel.size();
    if (take >= PATH_MAX) {
      take = rel.rfind('/', PATH_MAX - 1);
      if (take == std::string_view::npos || take == 0) {
        errno = ENAMETOOLONG;
        return -1;
      }
    }
    std::string step(rel.substr(0, take));
    rel.remove_prefix(std::min(rel.size(), take + 1));
    int from = cur.valid() ? cur.get() : at;
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = OpenWaitingForFds(
        [&] { return WatchedOpen(watch, [&] { return os.OpenAt2(from, step.c_str(), how); }); });
    if (fd < 0 && errno == ENOSYS) fd = OpenEachComponent(os, from, step, watch);
    if (fd < 0) return -1;
    cur.reset(fd);
  }
  return cur.release();
}

bool FdsScarce() { return g_held_fds.load(std::memory_order_relaxed) >= Budget().held_limit / 2; }

size_t HeldFdLimit() { return Budget().held_limit; }
size_t HeldFds() { return g_held_fds.load(std::memory_order_relaxed); }
size_t ScanFdLimit() { return Budget().held_limit + TransientFds(); }

}  // namespace spacetally::analyze
