#include "analyze/scan_pool.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "analyze/scanner.h"
#include "analyze/stall_watchdog.h"
#include "logger/logger.h"

namespace spacetally::analyze {

ScanPool::ScanPool(Os& os, size_t n) : os_(os), size_(n) {
  MutexLock lock(mu_);
  threads_.resize(n);
}

ScanPool::~ScanPool() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  std::vector<Thread> threads;
  {
    MutexLock lock(mu_);
    // A thread given up and replaced still comes back through the pool
    // (its anchor, StillServes) once its call returns: the pool and its Os
    // must outlive that. A test's pool is destroyed only after releasing
    // what it blocked; the process's own is never destroyed.
    cv_.wait(mu_, [this]() REQUIRES(mu_) { return given_up_running_ == 0; });
    threads.swap(threads_);
  }
  // Thread joins each as it goes.
}

ScanPool& ScanPool::Default() {
  static ScanPool* pool = new ScanPool(RealOs(), ScanSlots());
  return *pool;
}

size_t ScanPool::size() const { return size_; }

void ScanPool::Push(std::pmr::vector<Task>& tasks) {
  if (tasks.empty()) return;
  size_t wake;
  {
    MutexLock lock(mu_);
    const uint64_t id = tasks.front().state->id;
    auto q = std::lower_bound(queues_.begin(), queues_.end(), id,
                              [](const Queue& queue, uint64_t key) { return queue.id < key; });
    if (q == queues_.end() || q->id != id) {
      q = queues_.insert(q, Queue{id, std::pmr::deque<Task>(&queue_memory_)});
    }
    q->stack.insert(q->stack.end(), tasks.begin(), tasks.end());
    size_t runnable = 0;
    for (const Task& t : tasks) runnable += t.queued != nullptr ? t.queued->size() : 1;
    wake = std::min(runnable, idle_);
  }
  for (size_t i = 0; i < wake; ++i) cv_.notify_one();
  tasks.clear();
}

Error ScanPool::AnalysisStarted() EXCLUDES(mu_) {
  MutexLock lock(mu_);
  if (Error e = StartThreadsLocked()) return e;
  ++running_;
  return {};
}

Error ScanPool::StartThreads() EXCLUDES(mu_) {
  MutexLock lock(mu_);
  return StartThreadsLocked();
}

Error ScanPool::StartThreadsLocked() {
  Error failed;
  size_t serving = 0;
  for (size_t i = 0; i < size_; ++i) {
    if (!threads_[i].joinable() && !failed) {
      Result<Thread> started = os_.StartThread("scan thread", [this, i] { Run(i); });
      if (started.ok()) {
        threads_[i] = std::move(*started);
      } else {
        failed = started.error();  // the next slots would fail the same way
      }
    }
    serving += threads_[i].joinable() ? 1 : 0;
  }
  if (failed) {
    logger::Warnf("{} ({} of {} scan threads running)", failed.message(), serving, size_);
  }
  return serving == 0 ? failed : Error();
}

void ScanPool::AnalysisEnded() {
  {
    MutexLock lock(mu_);
    if (--running_ > 0) return;
    // Every queue is empty and dropped by now.
    if (queues_.empty()) queue_memory_.release();
    ++trim_epoch_;
    untrimmed_ = static_cast<size_t>(std::count_if(threads_.begin(), threads_.end(),
                                                   [](const Thread& t) { return t.joinable(); }));
  }
  cv_.notify_all();
}

void ScanPool::Run(size_t id) {
  uint64_t trimmed;  // the last trim_epoch_ this thread trimmed for
  {
    MutexLock lock(mu_);
    trimmed = trim_epoch_;  // a replacement owes no trim for its slot
  }
  auto work = std::make_shared<Work>();
  std::shared_ptr<StallWatch> watch = NewWatch(id, work);
  for (;;) {
    uint32_t index = 0;  // in t.queued
    Task t{};
    if (!Take(trimmed, index, t)) return;  // the pool is being destroyed
    Dir* dir = t.dir != nullptr ? t.dir : t.state->tree->NewFoldedDir(t.queued, index);
    if (t.state->on_scan) t.state->on_scan();
    *work = Work{t.state, dir};
    watch->SetTimeout(t.state->stall_timeout);
    if (Scanner::ScanDir(*t.state, dir, id, t.anchor, false, *watch)) {
      Scanner::Finish(*t.state, dir);
      continue;
    }
    // Given up, and back from the kernel: the directory went on without
    // this thread; what it still holds is the anchor.
    ReleaseDirFd(t.anchor);
    if (!StillServes(id)) return;
    watch = NewWatch(id, work);
  }
}

std::shared_ptr<StallWatch> ScanPool::NewWatch(size_t id, const std::shared_ptr<Work>& work) {
  auto watch = std::make_shared<StallWatch>(StallWatch::Handlers{
      .path = [work] { return PathOf(*work->state, work->dir); },
      .give_up =
          [this, id, work](std::string_view path, StallClock::duration waited) {
            Replace(id);
            logger::Infof("{}: no answer after {}", path, FormatWaited(waited));
            Scanner::GiveUp(*work->state, work->dir);
            Scanner::Finish(*work->state, work->dir);
          },
  });
  StallWatchdog::Get().Watch(watch);
  return watch;
}

void ScanPool::Replace(size_t id) EXCLUDES(mu_) {
  MutexLock lock(mu_);
  Result<Thread> next = os_.StartThread("scan thread", [this, id] { Run(id); });
  if (!next.ok()) {
    // The slot keeps the stuck thread, which serves it again on return.
    logger::Warnf("scan thread not replaced: {}", next.error().message());
    return;
  }
  // Detached deliberately: a thread blocked in the kernel can be neither
  // cancelled nor joined. Given up, it owns nothing of the pool or of any
  // tree; it releases its own descriptors and scratch and ends once its
  // call returns. StallWatchdog::StuckThreads counts it until then.
  threads_[id].Detach();
  threads_[id] = std::move(*next);
  ++given_up_running_;
}

bool ScanPool::StillServes(size_t id) EXCLUDES(mu_) {
  MutexLock lock(mu_);
  if (threads_[id].get_id() == std::this_thread::get_id()) return true;
  // A given-up thread leaving: the last thing it does with the pool.
  --given_up_running_;
  cv_.notify_all();
  return false;
}

bool ScanPool::Take(uint64_t& trimmed, uint32_t& index, Task& out) EXCLUDES(mu_) {
  MutexLock lock(mu_);
  ++idle_;
  WaitForQueue(trimmed);
  --idle_;
  if (queues_.empty()) return false;
  Queue& q = queues_.front();
  const bool oldest = FdsScarce();
  const Task t = oldest ? q.stack.front() : q.stack.back();
  if (t.queued != nullptr) index = t.queued->next++;
  if (t.queued == nullptr || t.queued->next == t.queued->size()) {
    if (oldest) {
      q.stack.pop_front();
    } else {
      q.stack.pop_back();
    }
    if (q.stack.empty()) queues_.erase(queues_.begin());
  }
  out = t;
  return true;
}

void ScanPool::WaitForQueue(uint64_t& trimmed) REQUIRES(mu_) {
  for (;;) {
    cv_.wait(mu_, [&]() REQUIRES(mu_) {
      return !queues_.empty() || trimmed != trim_epoch_ || stopping_;
    });
    if (!queues_.empty() || stopping_) return;
    // No analysis is running: give back what the last scans grew.
    trimmed = trim_epoch_;
    mu_.unlock();
    TrimScratch();
    mu_.lock();
    // The scratch was freed into this thread's malloc arena, after the
    // collector's own trim may already have run: the last thread to let
    // go returns every arena's free pages, unless a new analysis has
    // started meanwhile (it would only grow them again).
    if (trimmed == trim_epoch_ && --untrimmed_ == 0 && running_ == 0) {
      mu_.unlock();
      ReleaseFreeMemory();
      mu_.lock();
    }
  }
}

}  // namespace spacetally::analyze
