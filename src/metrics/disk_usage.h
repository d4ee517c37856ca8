// The disk usage collector: one full, fresh analysis of "/" per scrape,
// reported as the usage of every entry one and two levels below it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "analyze/analyzer.h"
#include "base/error.h"
#include "config/config.h"
#include "exporter/registry.h"
#include "metrics/report.h"
#include "metrics/scan_root.h"
#include "metrics/scans.h"
#include "prom/metric.h"
#include "prom/registry.h"
#include "watch/watcher.h"

namespace spacetally::metrics {

// Thread-safety: Collect may run for several scrapes at once; each runs its
// own analysis (or asks the scan scheduler for an answer) and only reads the
// collector's fields. SetIgnoreDirPaths and ConfigureScans are for set-up and
// must not overlap a collect.
class DiskUsageExporter final : public exporter::Metric {
 public:
  // `root` is the directory analysed: "/" in the service, a prepared tree in
  // tests. `analysis` is what every analysis starts from (the collector sets
  // keep_depth itself): the defaults in the service; a test watches or holds
  // the scans through its on_scan.
  explicit DiskUsageExporter(std::string root = "/", analyze::AnalyzerOptions analysis = {});

  // exporter::Metric: runs DiskUsageCollect, or serves the answer of the
  // scan scheduler (readied by Prepare, or waited for here).
  void Collect(prom::SampleSink& samples) override;
  // With a scan scheduler, asks it for this scrape's answer without holding
  // the thread; ready(true) once it is there (or the scrape is refused).
  // Without one, ready(false) at once: Collect scans. A prom::ScrapePreparer.
  void Prepare(const std::shared_ptr<prom::ScrapeContext>& scrape, std::function<void(bool)> ready);
  // One analysis of "/" and its report. The tree is released and free memory
  // returned to the operating system however the call ends.
  void DiskUsageCollect(prom::SampleSink& samples);
  // exporter::Metric: announces disk_usage_, then disk_usage_level1_, then,
  // with the self-metrics on, the exporter's own families.
  void Describe(std::vector<std::shared_ptr<const prom::Desc>>& out) const override;
  // Applies the "scan" section, before the collector joins a registry:
  // "root" replaces the directory analysed and is reported as "/" (the
  // ignore set, "exclude" and "deeper" then name paths below it as if it
  // were "/"), excluded directories join the ignore set, and anything
  // beyond scope makes scrapes take their answers from a scan scheduler,
  // started here.
  // `rate_limited` reads the count of scrapes the rate limit refused (for
  // the self-metrics; may be empty). With the section at its defaults
  // nothing changes.
  void ConfigureScans(const config::ScanConfig& scan, std::function<uint64_t()> rate_limited);
  // The scheduler in use; null when every scrape runs its own scan directly.
  ScanScheduler* scheduler() const { return scheduler_.get(); }
  // The watch index in use; null without "watch" or when it could not start.
  watch::Watcher* watcher() const { return watcher_.get(); }

  // Replaces the set of directory paths an analysis does not enter, named as
  // labels name them (below "/" with "scan.root").
  void SetIgnoreDirPaths(const std::vector<std::string>& paths);
  // True exactly when `path`, a path the analysis composed, is in the ignore
  // set once named as labels name it; `name` is not consulted.
  bool shouldDirBeIgnored(std::string_view name, std::string_view path) const;

  // The depth walk: one sample per entry at depth 1 and at `max_depth`,
  // descending no further. Iterative, though it never goes below depth 2.
  void reportItem(const analyze::Node* item, int depth, int max_depth,
                  prom::SampleSink& samples) const;

 private:
  // An analyzer with the collector's options, stopped early through `stop`
  // (may be null).
  std::unique_ptr<analyze::ParallelAnalyzer> NewAnalyzer(const std::atomic<bool>* stop) const;
  // One analysis of the root. Returns the top directory, or why the
  // analysis could not start.
  Result<std::shared_ptr<analyze::Dir>> analyze(analyze::ParallelAnalyzer& analyzer) const;
  // A scan for the scheduler: the samples of one analysis, kept.
  std::shared_ptr<const ScanResult> ScanForScheduler(const std::atomic<bool>& stop) const;
  // The same from the watch index, brought up to date; from a full scan
  // while a filesystem does not answer the index.
  std::shared_ptr<const ScanResult> AnswerFromIndex(const std::atomic<bool>& stop) const;
  // Starts watch mode; on failure it is logged and scans stay full scans.
  void StartWatching();
  // The scrape's deadline when timeouts are honoured.
  std::optional<Clock::time_point> DeadlineOf(const prom::ScrapeContext* scrape) const;
  void push(const std::shared_ptr<const prom::Desc>& desc, const analyze::Node& node,
            prom::SampleSink& samples) const;
  // The samples of an aggregated tree: the two usage families, or what
  // report_ asks for.
  void ReportTree(const analyze::Dir& top, prom::SampleSink& samples) const;

  std::shared_ptr<const prom::Desc> disk_usage_;
  std::shared_ptr<const prom::Desc> disk_usage_level1_;
  std::set<std::string, std::less<>> ignore_dir_paths_;
  // Replaced by "scan.root" in ConfigureScans.
  ScanRoot root_;
  // The "scan" section, whole: what ConfigureScans was given (the defaults
  // before). Read, never copied from, by everything below.
  config::ScanConfig scan_;
  // The kernel the collector's scans, threads and clock go through: the
  // options' (a test's) or the real one.
  Os& os() const { return analysis_.os != nullptr ? *analysis_.os : RealOs(); }
  // What every analysis runs with, built from scan_ once (ConfigureScans)
  // over the options the collector was made with.
  analyze::AnalyzerOptions analysis_;
  std::function<uint64_t()> rate_limited_;
  // What answers report beyond the two usage families; null when nothing.
  std::unique_ptr<Report> report_;
  // With "watch": declared before the scheduler, whose scans use it.
  std::unique_ptr<watch::Watcher> watcher_;
  std::unique_ptr<ScanScheduler> scheduler_;
};

std::shared_ptr<DiskUsageExporter> NewDiskUsageExporter();

// Adds the program's collectors to the program's list (exporter::Register),
// configured: the disk usage collector of "/" with the "scan" section (see
// ConfigureScans). Called once, during set-up, before the list joins the
// metrics registry. The list keeps them, and with them any scan threads
// they own, until the process ends. Returns what readies a scrape for
// them before its gather (see DiskUsageExporter::Prepare).
prom::ScrapePreparer RegisterCollectors(const config::ScanConfig& scan,
                                        std::function<uint64_t()> rate_limited);

}  // namespace spacetally::metrics
