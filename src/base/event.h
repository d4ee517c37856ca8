// A one-shot event: closed once, after which every wait returns at once.
// Closing happens-before every wait that observes it, so data written before
// Close() is visible to the waiter without further locking.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace spacetally {

class OneShotEvent final {
 public:
  OneShotEvent() = default;
  OneShotEvent(const OneShotEvent&) = delete;
  OneShotEvent& operator=(const OneShotEvent&) = delete;

  // Returns true for the call that closed it, false when it was closed before.
  bool Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      closed_ = true;
    }
    cv_.notify_all();
    return true;
  }
  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
  }
  // True when closed before the deadline.
  template <typename Clock, typename Dur>
  bool WaitUntil(std::chrono::time_point<Clock, Dur> deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
};

}  // namespace spacetally
