// Threads that run request handlers. A handler may block for minutes (a
// metrics request runs a whole filesystem scan), so every task gets a thread
// at once: the pool starts a new thread whenever no idle one is waiting, and
// lets threads beyond a few idle ones end after a quiet spell.
//
// Owns its threads; Run is safe from any thread. The destructor waits for
// running tasks to return.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace spacetally::http {

class HandlerPool final {
 public:
  explicit HandlerPool(size_t keep_idle = 4,
                       std::chrono::milliseconds idle_time = std::chrono::seconds(30));
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Run(std::function<void()> task);

  // Called by a task that has finished its visible work (its response is
  // sent) and is about to return: the thread counts as idle from now on, so
  // a request that the client sends right away reuses it instead of
  // starting another thread.
  void ReturningSoon();

 private:
  void Work();
  void ReapLocked(std::vector<std::thread>& out);

  const size_t keep_idle_;
  const std::chrono::milliseconds idle_time_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;         // guarded by mu_
  size_t waiting_ = 0;                              // guarded by mu_
  size_t returning_ = 0;                            // guarded by mu_: see ReturningSoon
  bool stopping_ = false;                           // guarded by mu_
  std::map<std::thread::id, std::thread> threads_;  // guarded by mu_
  std::vector<std::thread::id> finished_;           // guarded by mu_: ended, not joined
};

}  // namespace spacetally::http
