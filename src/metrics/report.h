// What an answer reports from one analysed tree when the "scan" section asks
// for more than the usage of the entries one and two levels below the root:
// entry counts, apparent sizes, latest changes, owners, deeper levels below
// chosen directories, and a bound on the samples of one answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analyze/analyzer.h"
#include "analyze/item.h"
#include "base/mutex.h"
#include "config/config.h"
#include "metrics/scan_root.h"
#include "prom/metric.h"
#include "prom/registry.h"

namespace spacetally::metrics {

// The deepest level a "scan.deeper" rule reaches.
inline constexpr uint32_t kMaxLevel = config::kMaxDeeperDepth;

struct ReportOptions {
  bool entries = false;
  bool apparent_bytes = false;
  bool latest_mtime = false;
  uint32_t top_owners = 0;  // owners per depth-1 and depth-2 entry; 0: none
  // Below each path (clean and absolute), entries down to `depth` levels
  // below the analysed root.
  std::vector<analyze::AnalyzerOptions::KeepDeeper> deeper;
  int64_t max_series = 0;  // samples of one answer at most; 0: no bound
  // The analysed root and how path labels name what lies below it.
  ScanRoot root;

  // What `scan` asks of a collector of `root` ("/" in the service; rules
  // are paths as the operator names them, those outside the root are
  // dropped, and depths count from it).
  static ReportOptions From(const config::ScanConfig& scan, const ScanRoot& root);
  // Nothing beyond the two usage families.
  bool Plain() const;
};

// Logs at warning each rule of `scan.deeper` (below `root`) that reports
// nothing as the filesystem stands: its path lies deeper than its depth, or
// is not a directory a scan enters (missing, a file, a symbolic link), with
// the line of the file that writes it. Such a rule is kept: a directory that
// appears later is reported from then on.
void WarnOfIdleRules(const config::ScanConfig& scan, const ScanRoot& root);

// Pushes a gauge sample of `desc`; a label value that is not valid UTF-8 (a
// path, since entry names are arbitrary bytes) is logged and the sample left
// out, so one odd name cannot fail a whole scrape.
void PushGauge(const std::shared_ptr<const prom::Desc>& desc, double value,
               std::vector<std::string> labels, prom::SampleSink& samples);

// The families of one collector's answers. Constant after construction, but
// for what it last warned about (under a lock); Push may run for several
// answers at once.
class Report final {
 public:
  // `usage_level1` and `usage_level2` are the collector's own two families.
  Report(ReportOptions options, std::shared_ptr<const prom::Desc> usage_level1,
         std::shared_ptr<const prom::Desc> usage_level2);
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  // What an analysis must keep and record for this report.
  void Prepare(analyze::AnalyzerOptions& analysis) const;
  // The samples of `top`, an analysed and aggregated tree (Dir::UpdateStats).
  void Push(const analyze::Dir& top, prom::SampleSink& samples);

 private:
  // A reported entry; its path is composed again when it is pushed, so that
  // a deep rule over a large tree costs no path per entry while the bound
  // is worked out.
  struct Entry {
    const analyze::Node* node;
    uint32_t level;
    bool labelled;  // its path is valid UTF-8, so it can be a label value
  };
  // The families of one level.
  struct Level {
    std::shared_ptr<const prom::Desc> usage, entries, apparent, mtime;
  };

  std::vector<Entry> Entries(const analyze::Dir& top) const;
  bool Reported(std::string_view path, uint32_t level) const;
  bool LooksBelow(std::string_view path, uint32_t level) const;
  // Levels from 1 on whose samples fit the bound; logs a change of it.
  uint32_t LevelsKept(const std::vector<int64_t>& per_level, int64_t* dropped);
  // Calls emit(desc, value, owner) for every sample of `e`, in the order an
  // answer holds them (`owner` is null but for the owner family): counting
  // samples for the bound and pushing them go through this one place, so
  // the bound weighs exactly what is served.
  template <typename Emit>
  void EachSample(const Entry& e, const std::vector<analyze::OwnerBytes>* owners,
                  Emit&& emit) const;
  using OwnerNames = std::unordered_map<uint32_t, std::string>;
  // An entry whose path cannot be a label value is logged once and left out.
  void PushEntry(const Entry& e, const std::vector<analyze::OwnerBytes>* owners, OwnerNames& names,
                 prom::SampleSink& samples) const;

  const ReportOptions options_;
  std::vector<Level> levels_;  // index: level; [0] unused
  std::shared_ptr<const prom::Desc> owner_;
  std::shared_ptr<const prom::Desc> dropped_;

  Mutex mu_;
  uint32_t last_kept_ GUARDED_BY(mu_) = kMaxLevel;  // levels kept by the latest answer
};

}  // namespace spacetally::metrics
