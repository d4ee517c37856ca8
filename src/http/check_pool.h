// Threads for short, CPU-bound checks that come before a request is served (a
// password hash takes tens to hundreds of milliseconds): they must not hold
// an I/O thread, and they must not take the handler threads that scans need,
// or anyone able to send a wrong password could lock scrapes out.
//
// The pool is small and bounded: `threads` checks run at once and at most
// `queue_limit` wait. It is fair between clients: each client has its own
// queue, served in turn, so one that sends many checks delays another by at
// most one check per thread; and when the queue is full, a newcomer takes the
// place of the newest check of the client holding the most, unless that
// client holds no more than the newcomer would. A check that finds no room is
// refused at once rather than queued without bound. Threads start on demand,
// are named "check", and end after a quiet spell.
//
// Owns its threads; Submit is safe from any thread. The destructor waits for
// running checks and drops queued ones without calling either function.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "base/mutex.h"
#include "http/handler_pool.h"

namespace spacetally::http {

class CheckPool final {
 public:
  CheckPool(size_t threads, size_t queue_limit,
            std::chrono::milliseconds idle_time = std::chrono::seconds(2));
  ~CheckPool();
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  // Queues `run` for `client` (what tells clients apart: an address). When
  // there is no room, or no thread can be started, `refuse` is called
  // instead: at once on this thread, or later on another one when a
  // newcomer takes this check's place. Exactly one of them is called unless
  // the pool is destroyed first.
  void Submit(const std::string& client, std::function<void()> run, std::function<void()> refuse);

  // Checks refused since the start.
  size_t refused() const;

 private:
  struct Entry {
    std::function<void()> run;
    std::function<void()> refuse;
  };
  void Drain() EXCLUDES(mu_);
  // The client holding the most queued checks; end() when none.
  std::map<std::string, std::deque<Entry>>::iterator LargestLocked() REQUIRES(mu_);

  const size_t threads_;
  const size_t queue_limit_;

  mutable Mutex mu_;
  std::map<std::string, std::deque<Entry>> queues_ GUARDED_BY(mu_);  // no empty queue
  std::deque<std::string> turn_ GUARDED_BY(mu_);                     // clients in serving order
  size_t queued_ GUARDED_BY(mu_) = 0;
  size_t draining_ GUARDED_BY(mu_) = 0;  // threads taking checks
  size_t refused_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;

  // Last: destroyed first, so its threads are joined before the queues go.
  HandlerPool pool_;
};

}  // namespace spacetally::http
