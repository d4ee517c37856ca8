#include "http/check_pool.h"

#include <pthread.h>

#include <utility>
#include <vector>

namespace spacetally::http {

CheckPool::CheckPool(size_t threads, size_t queue_limit, std::chrono::milliseconds idle_time)
    : threads_(std::max<size_t>(1, threads)),
      queue_limit_(std::max<size_t>(1, queue_limit)),
      pool_(threads_, /*keep_idle=*/0, idle_time) {}

CheckPool::~CheckPool() {
  std::map<std::string, std::deque<Entry>> dropped;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    dropped.swap(queues_);
    turn_.clear();
    queued_ = 0;
  }
  // pool_ joins the running checks when it goes, right after this body.
}

size_t CheckPool::refused() const {
  MutexLock lock(mu_);
  return refused_;
}

std::map<std::string, std::deque<CheckPool::Entry>>::iterator CheckPool::LargestLocked() {
  auto largest = queues_.end();
  for (auto it = queues_.begin(); it != queues_.end(); ++it) {
    if (largest == queues_.end() || it->second.size() > largest->second.size()) largest = it;
  }
  return largest;
}

void CheckPool::Submit(const std::string& client, std::function<void()> run,
                       std::function<void()> refuse) {
  std::vector<std::function<void()>> refusals;  // called outside the lock
  {
    MutexLock lock(mu_);
    auto own = queues_.find(client);
    const size_t held = own == queues_.end() ? 0 : own->second.size();
    bool admit = !stopping_;
    if (admit && queued_ >= queue_limit_) {
      auto largest = LargestLocked();
      admit = largest != queues_.end() && largest->second.size() > held + 1;
      if (admit) {
        // The newest check of the client holding the most makes room.
        refusals.push_back(std::move(largest->second.back().refuse));
        largest->second.pop_back();
        --queued_;
        if (largest->second.empty()) {
          std::erase(turn_, largest->first);
          queues_.erase(largest);
        }
      }
    }
    if (admit) {
      auto& queue = queues_[client];
      if (queue.empty()) turn_.push_back(client);
      queue.push_back(Entry{std::move(run), std::move(refuse)});
      ++queued_;
      if (draining_ < threads_) {
        if (!pool_.TryRun([this] { Drain(); })) {
          ++draining_;
        } else if (draining_ == 0) {
          // No thread would ever take it.
          refusals.push_back(std::move(queue.back().refuse));
          queue.pop_back();
          --queued_;
          if (queue.empty()) {
            std::erase(turn_, client);
            queues_.erase(client);
          }
        }
      }
    } else {
      refusals.push_back(std::move(refuse));
    }
    refused_ += refusals.size();
  }
  for (auto& r : refusals) r();
}

void CheckPool::Drain() {
  // The pool's threads do nothing else: named so that they can be told apart
  // from the handler threads (in top -H, or a test).
  pthread_setname_np(pthread_self(), "check");
  MutexLock lock(mu_);
  while (!stopping_ && !turn_.empty()) {
    std::string client = std::move(turn_.front());
    turn_.pop_front();
    auto it = queues_.find(client);
    Entry entry = std::move(it->second.front());
    it->second.pop_front();
    --queued_;
    if (it->second.empty()) {
      queues_.erase(it);
    } else {
      turn_.push_back(std::move(client));
    }
    lock.unlock();
    try {
      entry.run();
    } catch (...) {
      // The caller's run reports its own failures; a pool thread must not end.
    }
    entry = {};
    lock.lock();
  }
  --draining_;
  // The slot is free for the next Submit at once, though this thread is
  // still on its way out of the task.
  pool_.ReturningSoon();
}

}  // namespace spacetally::http
