// The memory pressure control that runs beside an analysis.
#pragma once

#include <memory>

namespace spacetally::analyze {

// Sets the memory reclaimer's process-wide target percentage (-1 = off) and
// returns the setting that was in force.
int SetGCPercent(int percent);

// The monitor task of one analysis: once a second it weighs the bytes the
// process has in use against the host's free memory and steers the reclaimer.
// Started when constructed; Stop() (or the destructor) ends it and waits for
// it, so the analysis can restore the setting it found afterwards.
class MemoryMonitor final {
 public:
  MemoryMonitor();
  ~MemoryMonitor();
  MemoryMonitor(const MemoryMonitor&) = delete;
  MemoryMonitor& operator=(const MemoryMonitor&) = delete;
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace spacetally::analyze
