#include "http/handler_pool.h"

namespace spacetally::http {
namespace {

// The pool whose ReturningSoon the current thread's task called.
thread_local const HandlerPool* returning_from = nullptr;

}  // namespace

HandlerPool::HandlerPool(size_t keep_idle, std::chrono::milliseconds idle_time)
    : keep_idle_(keep_idle), idle_time_(idle_time) {}

HandlerPool::~HandlerPool() {
  std::map<std::thread::id, std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& [id, t] : threads) t.join();
}

void HandlerPool::ReapLocked(std::vector<std::thread>& out) {
  for (std::thread::id id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
}

void HandlerPool::Run(std::function<void()> task) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    ReapLocked(done);
    // Tasks beyond the waiting threads would otherwise queue behind a
    // handler that may run for minutes.
    if (tasks_.size() > waiting_ + returning_) {
      std::thread t([this] { Work(); });
      threads_.emplace(t.get_id(), std::move(t));
    } else {
      cv_.notify_one();
    }
  }
  // Joined outside the lock: a finished thread may still be leaving Work().
  for (std::thread& t : done) t.join();
}

void HandlerPool::ReturningSoon() {
  std::lock_guard lock(mu_);
  if (returning_from == this) return;
  returning_from = this;
  ++returning_;
}

void HandlerPool::Work() {
  std::unique_lock lock(mu_);
  while (true) {
    while (tasks_.empty() && !stopping_) {
      ++waiting_;
      bool woken = cv_.wait_for(lock, idle_time_, [&] { return !tasks_.empty() || stopping_; });
      --waiting_;
      if (!woken && waiting_ >= keep_idle_) {
        finished_.push_back(std::this_thread::get_id());
        return;
      }
    }
    if (tasks_.empty()) return;  // stopping
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release captures before counting as idle
    lock.lock();
    if (returning_from == this) {
      returning_from = nullptr;
      --returning_;
    }
  }
}

}  // namespace spacetally::http
