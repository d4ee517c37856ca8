// Completion times of several analyses of one tree started one after the
// other, as overlapping scrapes start them:
//   concurrent_bench <dir> <analyses> [gap-ms]
// Starts the analyses `gap-ms` apart (default 5) and prints, for each, the
// time from its start to its end, then the mean. Uses only the analyzer's
// basic interface, so the same source measures any version of it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "analyze/analyzer.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <dir> <analyses> [gap-ms]\n", argv[0]);
    return 2;
  }
  using namespace spacetally;
  using Clock = std::chrono::steady_clock;
  const int n = std::atoi(argv[2]);
  const int gap_ms = argc > 3 ? std::atoi(argv[3]) : 5;
  (void)analyze::ScanSlots();
  std::vector<double> seconds(static_cast<size_t>(n));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&seconds, i, dir = argv[1]] {
      const auto start = Clock::now();
      auto analyzer = analyze::CreateAnalyzer();
      std::shared_ptr<analyze::Dir> top = analyzer->AnalyzeDir(dir, {}, true).value();
      seconds[static_cast<size_t>(i)] = std::chrono::duration<double>(Clock::now() - start).count();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
  }
  for (auto& t : threads) t.join();
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    std::printf("analysis %2d: %.3f s\n", i, seconds[static_cast<size_t>(i)]);
    sum += seconds[static_cast<size_t>(i)];
  }
  std::printf("mean %.3f s over %d analyses\n", sum / n, n);
  return 0;
}
