// Threads that run blocking request handlers (a metrics request runs a whole
// filesystem scan and may take minutes).
//
// The pool is bounded: at most `max_threads` tasks run at once, and TryRun
// refuses a task beyond that, or when the kernel refuses a new thread,
// instead of queueing it behind handlers that may run for minutes. Threads
// start on demand, and those beyond a few idle ones end after a quiet spell.
//
// Owns its threads; TryRun is safe from any thread. The destructor waits for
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

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread.h"

namespace spacetally::http {

class HandlerPool final {
 public:
  explicit HandlerPool(size_t max_threads, size_t keep_idle = 4,
                       std::chrono::milliseconds idle_time = std::chrono::seconds(30));
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Starts `task` on a thread of its own, or refuses it: when `max_threads`
  // tasks are running (IsBusy() is true for the error) or when no thread can
  // be started (the error names the system's reason). A refused task is
  // dropped without running.
  Error TryRun(std::function<void()> task);

  // Runs `task` on a thread of its own as soon as a slot is free: at once
  // when one is, otherwise after the running tasks that came before it.
  // For short tasks that would rather wait than be refused. Refused only
  // when the pool has no thread and the kernel refuses one (the error names
  // the reason); the task is then dropped without running.
  Error Enqueue(std::function<void()> task);

  // Called by a task that has finished its visible work (its response is
  // sent) and is about to return: its slot is free and its thread counts as
  // idle from now on, so a request that the client sends right away reuses
  // it instead of starting another thread.
  void ReturningSoon();

  static bool IsBusy(const Error& err);

 private:
  void Work() EXCLUDES(mu_);
  void ReapLocked(std::vector<Thread>& out) REQUIRES(mu_);
  // Starts `task` in a free slot, on an idle thread or a new one.
  Error StartLocked(std::function<void()>& task) REQUIRES(mu_);
  // Hands a slot just freed to the oldest queued task.
  void PromoteLocked() REQUIRES(mu_);

  const size_t max_threads_;
  const size_t keep_idle_;
  const std::chrono::milliseconds idle_time_;

  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);   // hold a slot
  std::deque<std::function<void()>> queued_ GUARDED_BY(mu_);  // wait for a slot
  size_t running_ GUARDED_BY(mu_) = 0;                        // tasks holding a slot
  size_t waiting_ GUARDED_BY(mu_) = 0;
  size_t returning_ GUARDED_BY(mu_) = 0;  // see ReturningSoon
  bool stopping_ GUARDED_BY(mu_) = false;
  std::map<std::thread::id, Thread> threads_ GUARDED_BY(mu_);
  std::vector<std::thread::id> finished_ GUARDED_BY(mu_);  // ended, not joined
};

}  // namespace spacetally::http
