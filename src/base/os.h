// The one seam for operating-system calls that tests must be able to fail or
// steer: file creation and status, renames, writes, the host's free memory and
// the clocks. Production code takes an Os& (defaulting to RealOs()); a test
// derives from Os and overrides the calls it wants to fail with EACCES, ENOSPC
// or a moved clock, without root tricks or sleeps.
//
// Hot paths that need raw speed (the directory scanner) call the kernel
// directly and are tested on real trees instead.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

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
};

// The real kernel. Process-wide, stateless, safe from any thread.
Os& RealOs();

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard
// limit. Every connection and every directory a scan has open holds one, and
// the soft limit a service starts with (1024 under systemd) is met by a few
// hundred idle connections.
Error RaiseOpenFileLimit();

}  // namespace spacetally
