// The descriptors scans keep open, inside the analyzer: one process-wide
// budget of directory descriptors held for pending subdirectories, and the
// opens that wait out a passing shortage or walk down from an anchor.
//
// A directory with subdirectories still to scan may keep its
// descriptor open for them (their scans open relative to it), which is what
// makes trees deeper than PATH_MAX scannable and saves the kernel a path walk
// per directory. Every analysis in the process draws on one budget derived
// from RLIMIT_NOFILE, so no tree shape can run the process out of
// descriptors: once the budget is spent, a directory closes its descriptor as
// soon as it is listed and its subdirectories open by walking down from the
// nearest ancestor that still holds one (its "anchor").
//
// Why walking and not giving descriptors back to reopen them later: a held
// descriptor is only ever useful to the pending subdirectories below it, and
// walking from the anchor costs one openat2 per PATH_MAX bytes of path in
// between, all inside the kernel's path walk, with no bookkeeping shared
// between threads. The walk only happens past the budget (a comb thousands
// of levels deep), where it makes a deep stretch cost path-walk time that
// grows with its depth; an ordinary tree never gets there.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <thread>

#include "analyze/stall_watchdog.h"
#include "base/fd.h"
#include "base/os.h"

namespace spacetally::analyze {

class Dir;

struct DirFd {
  int fd;
  std::atomic<uint32_t> refs;
  const Dir* dir;  // the directory the descriptor is open on
  Os* os;          // the analysis's, which closes it
};

// Drops one reference to `d` (may be null); the last closes it.
void ReleaseDirFd(DirFd* d);
// Takes one unit of the held budget; `force` for top directories, which
// anchor everything below them and are a handful at most.
bool TryHoldFd(bool force);
// Whether half the held budget is spent: the pool then takes the oldest
// tasks first (see ScanPool).
bool FdsScarce();
// Opens the directory `rel` below `at` without following any symbolic link on
// the way (a directory swapped for a link after its listing is refused, not
// entered), in steps of less than PATH_MAX bytes. Each open runs under
// `watch`; the caller checks whether it was given up.
int OpenBeneath(Os& os, int at, std::string_view rel, StallWatch& watch);

// Runs `open` until it succeeds or fails for another reason than the process
// or the system being out of descriptors (connections may take them for a
// moment): a subtree is not given up for a shortage that passes. After a
// minute of shortage the failure stands and is flagged like any other, and
// counted apart (see ShortOfFds): the numbers of that analysis are not exact.
template <typename Open>
int OpenWaitingForFds(Open open) {
  auto waited = std::chrono::milliseconds(0);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int fd = open();
    if (fd >= 0 || !OutOfFds(errno)) return fd;
    if (waited >= std::chrono::minutes(1)) return fd;
    std::this_thread::sleep_for(pause);
    waited += pause;
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// One open under `watch`, returning its descriptor. A thread that has been
// given up opens nothing more and keeps nothing it opened (ECANCELED), which
// also ends OpenWaitingForFds's retries.
template <typename Open>
int WatchedOpen(StallWatch& watch, Open open) {
  if (watch.given_up()) {
    errno = ECANCELED;
    return -1;
  }
  const int fd = watch.Run(open);
  if (watch.given_up()) {
    if (fd >= 0) ::close(fd);
    errno = ECANCELED;
    return -1;
  }
  return fd;
}

}  // namespace spacetally::analyze
