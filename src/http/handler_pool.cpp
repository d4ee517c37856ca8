#include "http/handler_pool.h"

#include <cerrno>
#include <system_error>

#include "base/os.h"

namespace spacetally::http {
namespace {

// The pool whose ReturningSoon the current thread's task called.
thread_local const HandlerPool* returning_from = nullptr;

constexpr std::string_view kBusy = "all handler threads are busy";

}  // namespace

HandlerPool::HandlerPool(size_t max_threads, size_t keep_idle, std::chrono::milliseconds idle_time)
    : max_threads_(max_threads), keep_idle_(keep_idle), idle_time_(idle_time) {}

HandlerPool::~HandlerPool() {
  std::map<std::thread::id, Thread> threads;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& [id, t] : threads) t.Join();
}

bool HandlerPool::IsBusy(const Error& err) { return err.kind() == ErrorKind::kBusy; }

void HandlerPool::ReapLocked(std::vector<Thread>& out) {
  for (std::thread::id id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
}

Error HandlerPool::StartLocked(std::function<void()>& task) {
  if (tasks_.size() < waiting_ + returning_) {
    tasks_.push_back(std::move(task));
    ++running_;
    cv_.notify_one();
    return {};
  }
  Result<Thread> t = RealOs().StartThread("handler thread", [this] { Work(); });
  if (!t.ok()) {
    // Typically EAGAIN: the account's task limit (RLIMIT_NPROC, a
    // cgroup's pids.max) is reached.
    const int err = t.error().errnum();
    return Error::FromErrno(err, "cannot start a handler thread: " + ErrnoText(err));
  }
  const std::thread::id id = t->get_id();
  threads_.emplace(id, std::move(*t));
  tasks_.push_back(std::move(task));
  ++running_;
  return {};
}

void HandlerPool::PromoteLocked() {
  // The thread that freed the slot takes the task itself when no other is
  // idle (it looks at tasks_ before waiting).
  if (queued_.empty() || running_ >= max_threads_) return;
  tasks_.push_back(std::move(queued_.front()));
  queued_.pop_front();
  ++running_;
  cv_.notify_one();
}

Error HandlerPool::TryRun(std::function<void()> task) {
  std::vector<Thread> done;
  Error err;
  {
    MutexLock lock(mu_);
    ReapLocked(done);
    if (running_ + queued_.size() >= max_threads_) {
      err = Error::OfKind(ErrorKind::kBusy, EBUSY, std::string(kBusy));
    } else {
      err = StartLocked(task);
    }
  }
  // Joined outside the lock: a finished thread may still be leaving Work().
  for (Thread& t : done) t.Join();
  return err;
}

Error HandlerPool::Enqueue(std::function<void()> task) {
  std::vector<Thread> done;
  Error err;
  {
    MutexLock lock(mu_);
    ReapLocked(done);
    bool started = false;
    if (running_ < max_threads_ && queued_.empty()) {
      err = StartLocked(task);
      started = !err;
    }
    if (!started && (running_ >= max_threads_ || !threads_.empty())) {
      // A thread already there takes it when its task ends.
      queued_.push_back(std::move(task));
      err = {};
    }
  }
  for (Thread& t : done) t.Join();
  return err;
}

void HandlerPool::ReturningSoon() {
  MutexLock lock(mu_);
  if (returning_from == this) return;
  returning_from = this;
  ++returning_;
  --running_;
  PromoteLocked();
}

void HandlerPool::Work() {
  MutexLock lock(mu_);
  while (true) {
    while (tasks_.empty() && !stopping_) {
      ++waiting_;
      bool woken = cv_.wait_for(lock, idle_time_,
                                [&]() REQUIRES(mu_) { return !tasks_.empty() || stopping_; });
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
    } else {
      --running_;
      PromoteLocked();
    }
  }
}

}  // namespace spacetally::http
