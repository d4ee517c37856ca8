// PLACEHOLDER until the memory pressure control lands.
#include "analyze/memory.h"

namespace spacetally::analyze {

struct MemoryMonitor::Impl {};
int SetGCPercent(int) { return -1; }
MemoryMonitor::MemoryMonitor() = default;
MemoryMonitor::~MemoryMonitor() = default;
void MemoryMonitor::Stop() {}

}  // namespace spacetally::analyze
