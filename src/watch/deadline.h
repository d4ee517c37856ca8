// Deadlines for the filesystem calls of watch mode. A network or FUSE
// filesystem whose server has gone away blocks every call into it; the index
// must not hold answers up behind one any more than a scan does. So each
// blocking call of the index runs under the stall watchdog of scans
// (analyze/stall_watchdog.h): when one goes unanswered past the deadline,
// the watchdog remembers its filesystem as stalled (full scans then report it
// unreadable at once, until the call returns) and the owner of the deadline
// is told, so that answers are taken from full scans meanwhile.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "analyze/stall_watchdog.h"

namespace spacetally::watch {

// Watches the blocking calls the thread that made it makes through Blocking,
// until it is destroyed, on the same thread. One per thread at a time.
class CallDeadline final {
 public:
  // `stalled` runs (on the watchdog's thread) when a call is given up. A
  // zero `timeout` watches nothing: calls wait for ever.
  CallDeadline(std::chrono::nanoseconds timeout, std::function<void()> stalled);
  ~CallDeadline();
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  // Runs `call`, which may block in the kernel on the filesystem of `path`,
  // under the calling thread's deadline if it has one. Once the thread has
  // been given up it makes no more calls: they fail at once with ECANCELED
  // (the update under way is thrown away anyway).
  template <typename Call>
  static auto Blocking(const std::string& path, Call&& call) -> decltype(call()) {
    CallDeadline* d = Current();
    if (d == nullptr || d->watch_ == nullptr) return call();
    if (d->watch_->given_up()) {
      errno = ECANCELED;
      return -1;
    }
    d->path_.store(&path, std::memory_order_relaxed);
    return d->watch_->Run(call);
  }

 private:
  // The calling thread's innermost deadline, or null.
  static CallDeadline* Current();

  const std::chrono::nanoseconds timeout_;
  // The path of the call in progress; read by the watchdog's thread only
  // while the call has not returned.
  std::atomic<const std::string*> path_{nullptr};
  std::shared_ptr<analyze::StallWatch> watch_;  // null without a timeout
  CallDeadline* const outer_;
};

}  // namespace spacetally::watch
