#include "analyze/memory.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "analyze/item.h"
#include "base/mutex.h"
#include "base/os.h"
#include "logger/logger.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under a sanitizer, malloc is the sanitizer's. glibc's own heap is then set
// up by the first of its statistics or tuning calls, from whichever threads
// make them at once (glibc expects that to happen before any thread starts),
// which crashed a scan now and then. Its figures would mean nothing anyway:
// read the sanitizer's, and leave glibc's heap alone.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#define SPACETALLY_SANITIZED_MALLOC 1
#else
#define SPACETALLY_SANITIZED_MALLOC 0
#endif

namespace spacetally::analyze {
namespace {

// glibc's default trim threshold; a freed block at the top of the heap larger
// than this goes back to the system.
constexpr size_t kMinTrimThreshold = 128 * 1024;
// "Off": freed memory stays in the process until the reclaimer is set again.
constexpr size_t kKeepEverything = size_t{1} << 40;

// The setting in force. A process starts as if the percentage were 100: free
// memory goes back once as much again as is in use has been freed.
Mutex g_setting_mu;
int g_percent GUARDED_BY(g_setting_mu) = 100;

// Heap memory allocated and not freed, what the trim threshold is measured
// against. The tree arenas are left out: they go back whole when their tree
// is dropped, which is often just after the setting is made (an analysis
// restores it while its tree is still alive). Counted, they left a threshold
// as large as the tree, under which the next answer's samples, freed later,
// were not trimmed as they went.
uint64_t HeapBytesInUse() {
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
}

void ApplyLocked(int percent) REQUIRES(g_setting_mu) {
  if (SPACETALLY_SANITIZED_MALLOC) return;
  if (percent < 0) {
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<size_t>(kKeepEverything, INT32_MAX)));
    return;
  }
  // The threshold shrinks with the percentage: at p% the heap keeps at most
  // p% of what is in use as free memory, so a falling percentage returns
  // memory ever more eagerly.
  uint64_t in_use = HeapBytesInUse();
  uint64_t keep = in_use / 100 * static_cast<uint64_t>(percent);
  size_t threshold = static_cast<size_t>(std::max<uint64_t>(kMinTrimThreshold, keep));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<size_t>(threshold, INT32_MAX)));
  if (percent < 100) ::malloc_trim(0);
}

class RealReadings final : public MemoryReadings {
 public:
  uint64_t BytesInUse() override { return analyze::BytesInUse(); }
  uint64_t HostFreeMemory() override {
    auto free = RealOs().FreeMemory();
    return free.ok() ? *free : 0;
  }
  int SetGCPercent(int percent) override { return analyze::SetGCPercent(percent); }
};

}  // namespace

int SetGCPercent(int percent) {
  MutexLock lock(g_setting_mu);
  int previous = g_percent;
  g_percent = percent;
  ApplyLocked(percent);
  return previous;
}

uint64_t BytesInUse() {
#if SPACETALLY_SANITIZED_MALLOC
  return static_cast<uint64_t>(__sanitizer_get_current_allocated_bytes()) + ArenaBytes();
#else
  struct mallinfo2 mi = ::mallinfo2();
  // Small blocks in the heap's arenas, blocks that have a mapping of their
  // own, and the tree arenas, which malloc never sees.
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd) + ArenaBytes();
#endif
}

void ReleaseFreeMemory() {
  if (!SPACETALLY_SANITIZED_MALLOC) ::malloc_trim(0);
}

void UseOneHeap() {
  if (!SPACETALLY_SANITIZED_MALLOC) ::mallopt(M_ARENA_MAX, 1);
}

MemoryReadings& RealMemoryReadings() {
  static RealReadings readings;
  return readings;
}

void rebalanceGC(bool& reclaimer_off, MemoryReadings& readings) {
  uint64_t alloc = readings.BytesInUse();
  uint64_t free = readings.HostFreeMemory();
  if (free > alloc) {
    if (reclaimer_off) return;
    logger::Infof("disabling GC, alloc: {}, free: {}", alloc, free);
    readings.SetGCPercent(-1);
    reclaimer_off = true;
    return;
  }
  // Division first, then the product, truncated toward zero: 97/97 gives 99.
  // With nothing in use and nothing free the quotient is undefined; no free
  // memory means the most eager setting.
  int64_t percent = 0;
  if (alloc > 0) {
    percent = static_cast<int64_t>(100.0 / static_cast<double>(alloc) * static_cast<double>(free));
  }
  logger::Infof("setting GC percent to {}, alloc: {}, free: {}", percent, alloc, free);
  readings.SetGCPercent(static_cast<int>(percent));
  reclaimer_off = false;
}

struct MemoryMonitor::Impl {
  MemoryReadings& readings;
  std::chrono::nanoseconds period;
  Mutex mu;
  std::condition_variable_any cv;
  bool stop GUARDED_BY(mu) = false;
  Thread thread;

  void Loop() {
    bool reclaimer_off = true;
    MutexLock lock(mu);
    while (!stop) {
      // Stopping wakes the sleep at once: the analysis waits for this thread
      // before it restores the setting, and should not wait a whole period.
      if (cv.wait_for(lock, period, [&]() REQUIRES(mu) { return stop; })) break;
      lock.unlock();
      rebalanceGC(reclaimer_off, readings);
      lock.lock();
    }
  }
};

MemoryMonitor::MemoryMonitor(Os& os) : MemoryMonitor(RealMemoryReadings(), 1'000'000'000, os) {}

MemoryMonitor::MemoryMonitor(MemoryReadings& readings, int64_t period_ns, Os& os)
    : impl_(new Impl{readings, std::chrono::nanoseconds(period_ns), {}, {}, false, {}}) {
  Result<Thread> started =
      os.StartThread("memory monitor thread", [impl = impl_.get()] { impl->Loop(); });
  if (started.ok()) {
    impl_->thread = std::move(*started);
  } else {
    logger::Warnf("{}; the scan runs without it", started.error().message());
  }
}

MemoryMonitor::~MemoryMonitor() { Stop(); }

void MemoryMonitor::Stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  {
    MutexLock lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  impl_->thread.Join();
}

}  // namespace spacetally::analyze
