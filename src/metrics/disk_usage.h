// The disk usage collector: one full, fresh analysis of "/" per scrape,
// reported as the usage of every entry one and two levels below it.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/registry.h"
#include "fs/item.h"
#include "prom/metric.h"
#include "prom/registry.h"

namespace spacetally::metrics {

// Thread-safety: Collect may run for several scrapes at once; each runs its
// own analysis and only reads the collector's fields. SetIgnoreDirPaths must
// not overlap a collect.
class DiskUsageExporter final : public exporter::Metric {
 public:
  DiskUsageExporter();

  // exporter::Metric: runs DiskUsageCollect.
  void Collect(prom::SampleSink& samples) override;
  // One analysis of "/" and its report. The tree is released and free memory
  // returned to the operating system however the call ends.
  void DiskUsageCollect(prom::SampleSink& samples);
  // Announces diskUsage, then diskUsageLevel1.
  void Describe(std::vector<std::shared_ptr<const prom::Desc>>& out) const;
  // Replaces the set of directory paths an analysis does not enter.
  void SetIgnoreDirPaths(const std::vector<std::string>& paths);
  // True exactly when `path` is in the ignore set; `name` is not consulted.
  bool shouldDirBeIgnored(std::string_view name, std::string_view path) const;

  // The depth walk: one sample per entry at depth 1 and at `max_depth`,
  // descending no further. Iterative, though it never goes below depth 2.
  void reportItem(fs::Item* item, int depth, int max_depth, prom::SampleSink& samples) const;

 private:
  void push(const std::shared_ptr<const prom::Desc>& desc, fs::Item* item,
            prom::SampleSink& samples) const;

  std::shared_ptr<const prom::Desc> diskUsage;
  std::shared_ptr<const prom::Desc> diskUsageLevel1;
  std::set<std::string, std::less<>> ignoreDirPaths;
};

std::shared_ptr<DiskUsageExporter> NewDiskUsageExporter();

}  // namespace spacetally::metrics
