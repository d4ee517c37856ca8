/*
 * Puts chosen faults in front of the real system calls. Each directory call works out the full
 * path it concerns and passes it to Enter, which may block, delay or fail it before the base class
 * does the work. Thread starts have their own atomic counters and take no lock. Faults are shared
 * by all calling threads under mu_.
 */
#include "fault_os.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

namespace spacetally::testing {
namespace {

// The path a descriptor is open on, as the kernel names it.
std::string PathOfFd(int fd) {
  if (fd == AT_FDCWD) return {};
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string PathAt(int dir, const char* name) {
  if (name[0] == '/') return name;
  std::string base = PathOfFd(dir);
  // Faults match by exact path: "/" and "a" must give "/a", not "//a", while "/srv" and "a" give
  // "/srv/a".
  if (base != "/") base += '/';
  return base + name;
}

}  // namespace

void FaultOs::Set(const std::string& dir, Fault fault) {
  MutexLock lock(mu_);
  faults_[dir] = fault;
  // Blocking works again after an earlier Release.
  releasing_ = false;
  faults_count_.store(static_cast<int>(faults_.size()));
}

void FaultOs::Clear(const std::string& dir) {
  MutexLock lock(mu_);
  // A call already blocked holds its own copy of the fault and still waits for Release.
  faults_.erase(dir);
  faults_count_.store(static_cast<int>(faults_.size()));
}

void FaultOs::Release() {
  {
    MutexLock lock(mu_);
    releasing_ = true;
  }
  released_.notify_all();
}

void FaultOs::FailThreadStarts(int count, int error, int after) {
  start_error_.store(error);
  starts_before_failing_.store(after);
  // Stored last: a nonzero count arms the refusals, and a start that sees it also sees the new
  // error.
  fail_starts_.store(count);
}

bool FaultOs::Enter(const std::string& path) {
  MutexLock lock(mu_);
  auto it = faults_.find(path);
  if (it == faults_.end() || it->second.times == 0) return true;
  // Copied because the lock is given up while waiting or sleeping, when Set or Clear may change
  // the entry.
  Fault f = it->second;
  // Counted before any wait, so with times = 1 a second call passes even while the first is
  // blocked.
  if (it->second.times > 0) --it->second.times;
  if (f.block && !releasing_) {
    blocked_.fetch_add(1);
    released_.wait(mu_, [this]() REQUIRES(mu_) { return releasing_; });
    blocked_.fetch_sub(1);
  }
  if (f.delay.count() > 0) {
    // Other threads' calls must not wait out this delay; the lock is retaken because MutexLock
    // releases it on return.
    mu_.unlock();
    std::this_thread::sleep_for(f.delay);
    mu_.lock();
  }
  if (f.error != 0) {
    errno = f.error;
    return false;
  }
  return true;
}

int FaultOs::OpenAt(int dir, const char* name, int flags) {
  if (any_faults() && !Enter(PathAt(dir, name))) return -1;
  return Os::OpenAt(dir, name, flags);
}

int FaultOs::OpenAt2(int dir, const char* path, const struct open_how& how) {
  if (any_faults() && !Enter(PathAt(dir, path))) return -1;
  return Os::OpenAt2(dir, path, how);
}

int FaultOs::StatAt(int dir, const char* name, struct stat* st, int flags) {
  if (any_faults() && !Enter(PathAt(dir, name))) return -1;
  return Os::StatAt(dir, name, st, flags);
}

int FaultOs::StatFd(int fd, struct stat* st) {
  if (any_faults() && !Enter(PathOfFd(fd))) return -1;
  return Os::StatFd(fd, st);
}

ssize_t FaultOs::ReadDirents(int fd, void* buf, size_t size) {
  if (any_faults() && !Enter(PathOfFd(fd))) return -1;
  return Os::ReadDirents(fd, buf, size);
}

Result<Thread> FaultOs::StartThread(std::string_view what, std::function<void()> body) {
  // fetch_sub returns the old value: with `after` 2, two starts see 2 and 1 and succeed, the third
  // sees 0.
  if (starts_before_failing_.fetch_sub(1) > 0) return Os::StartThread(what, std::move(body));
  int left = fail_starts_.load();
  while (left != 0) {
    // A negative count is never used up. A positive one is claimed by compare-exchange, so racing
    // starts cannot take the same refusal; a failed exchange reloads `left`.
    if (left < 0 || fail_starts_.compare_exchange_weak(left, left - 1)) {
      refused_.fetch_add(1);
      const int err = start_error_.load();
      return Error::FromErrno(err, "start " + std::string(what) + ": " + ErrnoText(err));
    }
  }
  return Os::StartThread(what, std::move(body));
}

}  // namespace spacetally::testing
