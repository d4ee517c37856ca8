// Thread: the move-only owner of one thread started through Os::StartThread.
//
// A thread start is a call that can fail like any other (the task limit, the
// memory for its stack), so nothing in the service constructs a std::thread
// itself: Os::StartThread returns a Thread or an error value, and each caller
// has one policy for the failure (refuse the request, or carry on with
// fewer workers). Destroying a joinable Thread joins it, as std::jthread
// does, so an owner that forgets to join waits instead of ending the process.
#pragma once

#include <thread>
#include <utility>

namespace spacetally {

class Thread final {
 public:
  Thread() = default;
  explicit Thread(std::thread t) : t_(std::move(t)) {}
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept {
    if (this != &other) {
      Join();
      t_ = std::move(other.t_);
    }
    return *this;
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { Join(); }

  bool joinable() const { return t_.joinable(); }
  std::thread::id get_id() const { return t_.get_id(); }
  // Waits for the thread to end; nothing when it is not joinable.
  void Join() {
    if (t_.joinable() && t_.get_id() != std::this_thread::get_id()) t_.join();
  }
  // Lets the thread run on unowned. Only for a thread that may block in the
  // kernel for ever and owns nothing that outlives it (see the callers).
  void Detach() {
    if (t_.joinable()) t_.detach();
  }

 private:
  std::thread t_;
};

}  // namespace spacetally
