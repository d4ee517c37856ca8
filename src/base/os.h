// Os: the one seam between the service and the operating system, for every
// call a test must be able to fail, slow down or steer: file creation and
// status, renames, writes, the directory calls of the scanner and the watch
// index, thread starts, the host's free memory and the clocks. Production
// code takes an Os& (defaulting to RealOs()); a test derives from Os (or
// wraps RealOs(), as tests/support's FaultOs does) and makes a chosen call
// fail with EACCES or EMFILE, wait, or never return until released, without
// root tricks, FUSE or sleeps.
//
// The directory calls keep the kernel's own convention (a result of -1 with
// errno set) and take raw descriptors: they sit in the scanner's hot loop,
// where an error value per call would cost more than the call. The
// production implementations are one virtual call in front of the system
// call.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/thread.h"

struct statfs;
struct open_how;

namespace spacetally {

struct Timespec {
  int64_t sec = 0;
  int64_t nsec = 0;
};

class Os {
 public:
  virtual ~Os() = default;

  // open(2); errors read "open <path>: <reason>".
  virtual Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode);
  // stat(2) / lstat(2) / fstat(2); errors read "stat <path>: <reason>" etc.
  virtual Error Stat(const std::string& path, struct stat* st);
  virtual Error Lstat(const std::string& path, struct stat* st);
  virtual Error Fstat(int fd, const std::string& name, struct stat* st);
  // One write(2) loop until all bytes are written or an error occurs; the
  // count written so far comes back with the error.
  virtual std::pair<size_t, Error> Write(int fd, const std::string& name, std::string_view data);
  // close(2), reporting its result (the descriptor is released either way).
  virtual Error Close(UniqueFd& fd, const std::string& name);
  virtual Error Rename(const std::string& from, const std::string& to);
  virtual Error Remove(const std::string& path);
  // mkdir -p with the given mode (less the umask).
  virtual Error MkdirAll(const std::string& path, mode_t mode);
  // Free physical memory in bytes from sysinfo(2) (freeram × mem_unit).
  virtual Result<uint64_t> FreeMemory();
  // Wall clock (CLOCK_REALTIME) and a monotonic clock in nanoseconds.
  virtual Timespec Now();
  virtual int64_t MonotonicNanos();
  // MonotonicNanos as a time point of std::chrono::steady_clock (both are
  // CLOCK_MONOTONIC): the clock the ages of kept answers are measured by.
  std::chrono::steady_clock::time_point SteadyNow() {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(MonotonicNanos()));
  }

  // Directory calls: openat(2), openat2(2) (ENOSYS before Linux 5.6),
  // fstatat(2), fstat(2), getdents64(2), fstatfs(2) and close(2). `name` is
  // relative to `dir` (or absolute). EINTR is the caller's to handle.
  virtual int OpenAt(int dir, const char* name, int flags);
  virtual int OpenAt2(int dir, const char* path, const struct open_how& how);
  virtual int StatAt(int dir, const char* name, struct stat* st, int flags);
  virtual int StatFd(int fd, struct stat* st);
  virtual ssize_t ReadDirents(int fd, void* buf, size_t size);
  virtual int StatFsFd(int fd, struct statfs* sfs);
  virtual int CloseFd(int fd);

  // Starts a thread running `body`. `what` names it in the error ("start
  // scan thread: resource temporarily unavailable"). Never throws.
  virtual Result<Thread> StartThread(std::string_view what, std::function<void()> body);
};

// The real kernel. Process-wide, stateless, safe from any thread.
Os& RealOs();

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard
// limit. Every connection and every directory a scan has open holds one, and
// the soft limit a service starts with (1024 under systemd) is met by a few
// hundred idle connections.
Error RaiseOpenFileLimit();

}  // namespace spacetally
