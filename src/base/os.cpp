/*
 * Implements the system-call layer that other code reaches through an Os reference. Calls that
 * take a path, and whole writes, turn a failure into an Error carrying errno and the name
 * involved, while the thin descriptor calls further down pass on the kernel's result and leave
 * errno to the caller. RaiseOpenFileLimit stands outside the class and changes a limit of the
 * whole process.
 */
#include "base/os.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <system_error>

namespace spacetally {

Result<UniqueFd> Os::Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    // O_CLOEXEC is added whatever the caller passes, so a program started by exec does not inherit
    // the descriptor.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::Sys("open", path, errno);
  return UniqueFd(fd);
}

Error Os::Stat(const std::string& path, struct stat* st) {
  if (::stat(path.c_str(), st) != 0) return Error::Sys("stat", path, errno);
  return Error();
}

Error Os::Lstat(const std::string& path, struct stat* st) {
  if (::lstat(path.c_str(), st) != 0) return Error::Sys("lstat", path, errno);
  return Error();
}

Error Os::Fstat(int fd, const std::string& name, struct stat* st) {
  if (::fstat(fd, st) != 0) return Error::Sys("fstat", name, errno);
  return Error();
}

std::pair<size_t, Error> Os::Write(int fd, const std::string& name, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, Error::Sys("write", name, errno)};
    }
    // A short write is no error: if 10 bytes are asked for and 4 go out, the next pass starts at
    // offset 4 with 6 left.
    done += static_cast<size_t>(n);
  }
  return {done, Error()};
}

Error Os::Close(UniqueFd& fd, const std::string& name) {
  // Ownership leaves fd before the close, because another thread's next open may be given the same
  // number.
  int raw = fd.release();
  if (raw < 0) return Error();
  // Linux has already freed the descriptor when close reports EINTR, so that counts as success and
  // is not retried.
  if (::close(raw) != 0 && errno != EINTR) return Error::Sys("close", name, errno);
  return Error();
}

Error Os::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error::FromErrno(errno, "rename " + from + " " + to + ": " + ErrnoText(errno));
  }
  return Error();
}

Error Os::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Error::Sys("remove", path, errno);
  return Error();
}

Error Os::MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Error();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::Sys("mkdir", path, ENOTDIR);
  }
  // Create parents first; iterate rather than recurse so a deep path cannot
  // exhaust the stack.
  std::string::size_type pos = 0;
  while (true) {
    // Searching from pos + 1 passes over a leading slash: "/a/b" gives the prefixes "/a" and then
    // "/a/b".
    pos = path.find('/', pos + 1);
    std::string prefix = pos == std::string::npos ? path : path.substr(0, pos);
    // EEXIST is expected for parents that are already there, or that another process makes between
    // the stat and this call.
    if (!prefix.empty() && prefix != "/" && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return Error::Sys("mkdir", prefix, errno);
    }
    if (pos == std::string::npos) break;
  }
  return Error();
}

Result<uint64_t> Os::FreeMemory() {
  struct sysinfo info;
  if (::sysinfo(&info) != 0) return Error::Sys("sysinfo", errno);
  return static_cast<uint64_t>(info.freeram) * static_cast<uint64_t>(info.mem_unit);
}

Timespec Os::Now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec, ts.tv_nsec};
}

int64_t Os::MonotonicNanos() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int Os::OpenAt(int dir, const char* name, int flags) { return ::openat(dir, name, flags); }

int Os::OpenAt2(int dir, const char* path, const struct open_how& how) {
  // Like a libc wrapper, syscall returns -1 and sets errno; the size tells the kernel which
  // version of open_how it gets.
  return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
}

int Os::StatAt(int dir, const char* name, struct stat* st, int flags) {
  return ::fstatat(dir, name, st, flags);
}

int Os::StatFd(int fd, struct stat* st) { return ::fstat(fd, st); }

ssize_t Os::ReadDirents(int fd, void* buf, size_t size) { return ::getdents64(fd, buf, size); }

int Os::StatFsFd(int fd, struct statfs* sfs) { return ::fstatfs(fd, sfs); }

int Os::CloseFd(int fd) { return ::close(fd); }

Result<Thread> Os::StartThread(std::string_view what, std::function<void()> body) {
  // std::thread reports a failed clone (EAGAIN under a task limit, ENOMEM
  // for the stack) by throwing; this is the one place that catches it.
  try {
    return Thread(std::thread(std::move(body)));
  } catch (const std::system_error& e) {
    // Codes in these two categories are errno values; one from another category has no errno
    // meaning, so EAGAIN stands in for it.
    const int err = e.code().category() == std::generic_category() ||
                            e.code().category() == std::system_category()
                        ? e.code().value()
                        : EAGAIN;
    return Error::FromErrno(err, "start " + std::string(what) + ": " + ErrnoText(err));
  }
}

Os& RealOs() {
  static Os os;
  return os;
}

Error RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Error::Sys("getrlimit RLIMIT_NOFILE", errno);
  if (lim.rlim_cur == lim.rlim_max) return {};
  // Raising the soft limit as far as the hard one needs no privilege.
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Error::Sys("setrlimit RLIMIT_NOFILE", errno);
  return {};
}

}  // namespace spacetally
