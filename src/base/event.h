// A one-shot event: closed once, after which every wait returns at once.
// Closing happens-before every wait that observes it, so data written before
// Close() is visible to the waiter without further locking.
#pragma once

#include <chrono>
#include <condition_variable>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace spacetally {

class OneShotEvent final {
 public:
  OneShotEvent() = default;
  OneShotEvent(const OneShotEvent&) = delete;
  OneShotEvent& operator=(const OneShotEvent&) = delete;

  // Returns true for the call that closed it, false when it was closed before.
  bool Close() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (closed_) return false;
      closed_ = true;
    }
    cv_.notify_all();
    return true;
  }
  bool IsClosed() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_;
  }
  void Wait() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    cv_.wait(lock, [&]() REQUIRES(mu_) { return closed_; });
  }
  // True when closed before the deadline.
  template <typename Clock, typename Dur>
  bool WaitUntil(std::chrono::time_point<Clock, Dur> deadline) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return cv_.wait_until(lock, deadline, [&]() REQUIRES(mu_) { return closed_; });
  }

 private:
  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace spacetally
