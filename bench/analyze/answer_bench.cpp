// One answer of the disk usage collector over a tree, as a scrape makes it
// (analysis, aggregation, samples), with or without the optional families:
//   answer_bench <dir> plain
//   answer_bench <dir> rich <deeper-path> [depth]
// "rich" turns every option on: the three optional families, top_owners 5,
// a deeper rule over <deeper-path> (depth 4 unless given; counted from
// <dir>) and the default bound on samples that comes with it. Prints the
// samples made, the peak resident size above the idle process and the CPU
// time, on standard error.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "analyze/analyzer.h"
#include "config/config.h"
#include "metrics/disk_usage.h"
#include "prom/registry.h"

namespace {

class CountingSink final : public spacetally::prom::SampleSink {
 public:
  void Push(std::unique_ptr<spacetally::prom::Sample>) override { ++count; }
  long count = 0;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace spacetally;
  const bool rich = argc > 3 && std::string(argv[2]) == "rich";
  if (argc < 3 || (!rich && std::string(argv[2]) != "plain")) {
    std::fprintf(stderr, "usage: %s <dir> plain | <dir> rich <deeper-path> [depth]\n", argv[0]);
    return 2;
  }
  (void)analyze::ScanSlots();
  metrics::DiskUsageExporter collector(argv[1]);
  config::ScanConfig scan;
  if (rich) {
    scan.families = {"entries", "apparent_bytes", "latest_mtime"};
    scan.top_owners = 5;
    scan.deeper = {{argv[3], argc > 4 ? std::atol(argv[4]) : 4}};
    if (Error err = config::ValidateScanConfig(scan)) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 2;
    }
  }
  collector.ConfigureScans(scan, {});
  rusage before{};
  getrusage(RUSAGE_SELF, &before);  // the idle process's peak so far
  const long idle = before.ru_maxrss;
  CountingSink sink;
  collector.DiskUsageCollect(sink);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  std::fprintf(stderr, "%s samples %ld peak_above_idle_kib %ld cpu_s %.3f\n", argv[2], sink.count,
               ru.ru_maxrss - idle, sec(ru.ru_utime) + sec(ru.ru_stime));
  return 0;
}
