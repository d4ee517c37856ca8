// FaultOs: the kernel, with faults a test chooses, for the failure paths of
// scans and the threads that run them: a directory call that fails with an
// errno, is slow, or does not return until the test releases it, and thread
// starts that fail as under a task limit. Everything not chosen goes to
// RealOs(). Thread-safe: scans call it from many threads.
//
// A fault names a directory by its full path and applies to the calls
// concerning that directory: opening it, reading its status (from its
// parent or through its own descriptor) and listing it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <string>

#include "base/mutex.h"
#include "base/os.h"

namespace spacetally::testing {

class FaultOs final : public Os {
 public:
  struct Fault {
    int error = 0;                      // nonzero: the call fails with it
    std::chrono::nanoseconds delay{0};  // the call runs after this long
    bool block = false;                 // waits for Release() first
    int times = -1;                     // calls it applies to; -1: every one
  };

  FaultOs() = default;
  ~FaultOs() override { Release(); }

  void Set(const std::string& dir, Fault fault);
  void Clear(const std::string& dir);
  // Lets every blocked call go on, and blocks no more calls.
  void Release();
  // Calls that are blocked right now.
  int blocked() const { return blocked_.load(); }

  // After `after` more starts that succeed, the next `count` thread starts
  // fail with `error` (-1: all of them), as under a task limit.
  void FailThreadStarts(int count = -1, int error = EAGAIN, int after = 0);
  void AllowThreadStarts() { FailThreadStarts(0); }
  // Thread starts refused so far.
  int refused_starts() const { return refused_.load(); }

  // Moves the monotonic clock on (and so SteadyNow): ages without waiting.
  void Advance(std::chrono::nanoseconds by) { offset_ns_.fetch_add(by.count()); }
  int64_t MonotonicNanos() override { return Os::MonotonicNanos() + offset_ns_.load(); }

  int OpenAt(int dir, const char* name, int flags) override;
  int OpenAt2(int dir, const char* path, const struct open_how& how) override;
  int StatAt(int dir, const char* name, struct stat* st, int flags) override;
  int StatFd(int fd, struct stat* st) override;
  ssize_t ReadDirents(int fd, void* buf, size_t size) override;
  Result<Thread> StartThread(std::string_view what, std::function<void()> body) override;

 private:
  // Applies the fault chosen for `path`, if any: false with errno set when
  // the call must fail.
  bool Enter(const std::string& path);
  bool any_faults() const { return faults_count_.load(std::memory_order_relaxed) > 0; }

  mutable Mutex mu_;
  std::condition_variable_any released_;
  std::map<std::string, Fault> faults_ GUARDED_BY(mu_);
  bool releasing_ GUARDED_BY(mu_) = false;
  std::atomic<int> faults_count_{0};
  std::atomic<int> blocked_{0};
  std::atomic<int> fail_starts_{0};
  std::atomic<int> starts_before_failing_{0};
  std::atomic<int> start_error_{EAGAIN};
  std::atomic<int> refused_{0};
  std::atomic<int64_t> offset_ns_{0};
};

}  // namespace spacetally::testing
