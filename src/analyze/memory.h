// Malloc trimming steered beside an analysis: `SetGCPercent` and
// `rebalanceGC` (named after a garbage collector's target percentage, as the
// design names them) set how much freed memory malloc keeps before it gives
// pages back (M_TRIM_THRESHOLD), and the memory monitor rebalances it.
//
// What it sees: the bytes the process has in use are the heap's (small
// blocks and blocks mapped on their own) plus the arenas that hold the nodes
// of every tree alive, which are most of an analysis's footprint. What it can
// reclaim: only free heap memory, by trimming the heap. The arenas are the
// trees themselves and go back to the kernel whole when their tree is
// dropped; the control cannot shrink a tree that is still being built or read,
// so under pressure it can only keep the heap from holding free memory
// beside it.
//
// The process's "memory reclaimer" is the allocator's return of free memory
// to the operating system. Its one setting, the target percentage, maps onto
// the allocator: -1 (off) keeps freed memory in the process, so a scan that
// allocates and frees millions of nodes never pays for giving pages back and
// taking them again; a percentage p >= 0 returns free memory eagerly, the
// more so the smaller p is (0 = give back everything at once).
#pragma once

#include <cstdint>
#include <memory>

#include "base/os.h"

namespace spacetally::analyze {

// Sets the memory reclaimer's process-wide target percentage (-1 = off) and
// returns the setting that was in force. Thread-safe.
int SetGCPercent(int percent);

// Bytes the process has in use: heap memory allocated and not freed, plus the
// tree arenas (see ArenaBytes in analyze/item.h).
uint64_t BytesInUse();

// Returns as much free memory to the operating system as the allocator can.
void ReleaseFreeMemory();

// Makes every thread allocate from one heap, glibc's main one; call it first
// thing in main, before any thread starts. ReleaseFreeMemory gives back all
// the free memory of that heap, top included. The heaps glibc otherwise
// gives threads keep their top (where an answer's samples, freed last,
// end up) until a later free in the same heap happens to trim it: with
// share_inflight, a scan thread's heap held some 23 MiB after scrapes.
// The scan threads take little from the heap (trees live in arenas of
// their own), so sharing it costs the scans nothing measurable.
void UseOneHeap();

// The readings and the one action that an adjustment uses; a seam so tests
// can drive sequences of readings without real memory pressure.
class MemoryReadings {
 public:
  virtual ~MemoryReadings() = default;
  virtual uint64_t BytesInUse() = 0;
  // The host's free physical memory (sysinfo freeram × mem_unit); 0 when the
  // query fails.
  virtual uint64_t HostFreeMemory() = 0;
  virtual int SetGCPercent(int percent) = 0;
};

// The real process and host.
MemoryReadings& RealMemoryReadings();

// One adjustment. `reclaimer_off` is the monitor's own flag: true while the
// reclaimer is known to be off. While the host has more free memory than the
// process uses, the reclaimer stays (or is switched back) off; otherwise it is
// set to 100 / alloc × free percent, logged every time.
void rebalanceGC(bool& reclaimer_off, MemoryReadings& readings);

// The monitor task of one analysis: once a second it runs rebalanceGC.
// Started when constructed (the analysis has just switched the reclaimer
// off); Stop() (or the destructor) ends it and waits for it, so the analysis
// can restore the setting it found afterwards without the monitor
// overwriting it. A monitor whose thread could not start (through `os`)
// logs why and does nothing: the analysis runs with the reclaimer as it set
// it.
class MemoryMonitor final {
 public:
  explicit MemoryMonitor(Os& os);
  // For tests: another source of readings and another period.
  MemoryMonitor(MemoryReadings& readings, int64_t period_ns, Os& os = RealOs());
  ~MemoryMonitor();
  MemoryMonitor(const MemoryMonitor&) = delete;
  MemoryMonitor& operator=(const MemoryMonitor&) = delete;
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace spacetally::analyze
