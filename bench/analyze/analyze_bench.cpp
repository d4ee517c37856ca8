// One analysis and aggregation of a tree, as a scrape runs it:
//   analyze_bench <dir> [keep-depth]
// With a keep depth, items below it are folded as the collector asks (2).
// Prints the entry count, the peak resident size above the idle process per
// entry, the wall time of the scan and of the aggregation, and the CPU time
// of the aggregation (one thread: on a busy machine it stays put when the
// wall time does not), on standard error.
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "analyze/analyzer.h"

namespace {

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <dir> [keep-depth]\n", argv[0]);
    return 2;
  }
  using namespace spacetally;
  // The pool and the logger exist in the idle service too.
  (void)analyze::ScanSlots();
  long idle = ResidentKiB();
  analyze::AnalyzerOptions options;
  if (argc > 2) options.keep_depth = static_cast<uint32_t>(std::atoi(argv[2]));
  auto analyzer = analyze::CreateAnalyzer(options);
  analyzer->SetFollowSymlinks(false);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point began = Clock::now();
  std::shared_ptr<analyze::Dir> top = analyzer->AnalyzeDir(argv[1], {}, true).value();
  const Clock::time_point scanned = Clock::now();
  rusage after_scan{};
  getrusage(RUSAGE_SELF, &after_scan);
  auto thread_cpu_ms = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  const double cpu_before = thread_cpu_ms();
  fs::HardLinkedItems links;
  top->UpdateStats(links);
  const double aggregate_cpu_ms = thread_cpu_ms() - cpu_before;
  const Clock::time_point aggregated = Clock::now();
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  long entries = top->GetItemCount();
  std::fprintf(stderr,
               "entries %ld usage %lld peak_rss_kib %ld idle_rss_kib %ld bytes_per_entry %.1f "
               "scan_ms %.1f aggregate_ms %.2f aggregate_cpu_ms %.2f scan_peak_kib %ld\n",
               entries, static_cast<long long>(top->GetUsage()), ru.ru_maxrss, idle,
               (ru.ru_maxrss - idle) * 1024.0 / static_cast<double>(entries), ms(scanned - began),
               ms(aggregated - scanned), aggregate_cpu_ms, after_scan.ru_maxrss);
  return 0;
}
