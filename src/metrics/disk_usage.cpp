#include "metrics/disk_usage.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <optional>
#include <span>
#include <utility>

#include "analyze/analyzer.h"
#include "analyze/memory.h"
#include "fs/item.h"
#include "http/refusals.h"
#include "logger/logger.h"
#include "metrics/self_metrics.h"

namespace spacetally::metrics {
namespace {

// Releases free memory however the collect ends, after the tree is gone.
class ReleaseOnExit final {
 public:
  ReleaseOnExit() = default;
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;
  ~ReleaseOnExit() { analyze::ReleaseFreeMemory(); }
};

// A scan's result, which gives its memory back once the last scrape
// answered from it lets go.
std::shared_ptr<ScanResult> NewResult() {
  return std::shared_ptr<ScanResult>(new ScanResult(), [](const ScanResult* result) {
    delete result;
    analyze::ReleaseFreeMemory();
  });
}

// Keeps the samples of one analysis so they can be served again.
class KeepingSink final : public prom::SampleSink {
 public:
  explicit KeepingSink(std::vector<std::shared_ptr<const prom::Sample>>& out) : out_(out) {}
  void Push(std::unique_ptr<prom::Sample> sample) override { out_.push_back(std::move(sample)); }

 private:
  std::vector<std::shared_ptr<const prom::Sample>>& out_;
};

// A kept sample handed to one gather: a gather that copies consumes its
// copy, one that reads records in place reads the kept one (no copy of a
// large answer's labels per scrape); either way it stays whole for the next
// scrape.
class KeptSample final : public prom::Sample {
 public:
  explicit KeptSample(std::shared_ptr<const prom::Sample> kept) : kept_(std::move(kept)) {}
  const prom::Desc& desc() const override { return kept_->desc(); }
  Error Write(prom::MetricRecord* out) const override { return kept_->Write(out); }
  const prom::MetricRecord* Record() const override { return kept_->Record(); }

 private:
  std::shared_ptr<const prom::Sample> kept_;
};

// The collector keeps the root and its entries as nodes (everything deeper
// is folded): in name order, a link shared by sibling directories is carried
// by the same one at every scan, and by the one the watch index picks.
void SortKeptSubdirs(analyze::Dir& top) {
  top.SortSubdirsByName();
  for (analyze::Node* child : top.children()) {
    if (analyze::Dir* d = child->AsDir()) d->SortSubdirsByName();
  }
}

}  // namespace

DiskUsageExporter::DiskUsageExporter(std::string root, analyze::AnalyzerOptions analysis)
    : disk_usage_(prom::NewDesc("disk_usage_node_disk_usage_bytes",
                                "Disk usage of the directory/file", {"path"})),
      disk_usage_level1_(prom::NewDesc("disk_usage_node_disk_usage_level_1_bytes",
                                       "Disk usage of the directory/file level 1", {"path"})),
      ignore_dir_paths_{"/proc", "/dev"},
      root_(std::move(root)),
      analysis_(std::move(analysis)) {
  // Only depths 1 and 2 are reported: everything deeper is folded into its
  // depth-2 ancestor as soon as it is scanned, so a scrape's memory follows
  // the directories in flight, not the number of files on the host.
  analysis_.keep_depth = 2;
  analysis_.stall_timeout = std::chrono::nanoseconds(scan_.stall_timeout);
}

std::shared_ptr<DiskUsageExporter> NewDiskUsageExporter() {
  return std::make_shared<DiskUsageExporter>();
}

prom::ScrapePreparer RegisterCollectors(const config::ScanConfig& scan,
                                        std::function<uint64_t()> rate_limited) {
  std::shared_ptr<DiskUsageExporter> disk_usage = NewDiskUsageExporter();
  disk_usage->ConfigureScans(scan, std::move(rate_limited));
  exporter::Register(disk_usage);
  return [disk_usage](const std::shared_ptr<prom::ScrapeContext>& scrape,
                      std::function<void(bool)> ready) {
    disk_usage->Prepare(scrape, std::move(ready));
  };
}

void DiskUsageExporter::ConfigureScans(const config::ScanConfig& scan,
                                       std::function<uint64_t()> rate_limited) {
  scheduler_.reset();
  watcher_.reset();
  scan_ = scan;
  if (scan_.root != config::ScanConfig{}.root) root_ = ScanRoot::ShownAsSlash(scan_.root);
  ignore_dir_paths_.insert(scan_.exclude.begin(), scan_.exclude.end());
  rate_limited_ = std::move(rate_limited);
  // What every analysis runs with, built once: the options the collector
  // was made with (a test's), and what the section asks of a scan.
  analysis_.keep_depth = 2;
  analysis_.one_filesystem = scan_.one_filesystem;
  analysis_.stall_timeout = std::chrono::nanoseconds(scan_.stall_timeout);
  analysis_.exclude_patterns = scan_.exclude_patterns;
  analysis_.exclude_if_present = scan_.exclude_if_present;
  ReportOptions report = ReportOptions::From(scan_, root_);
  WarnOfIdleRules(scan_, root_);
  report_.reset();
  if (!report.Plain()) {
    report_ = std::make_unique<Report>(std::move(report), disk_usage_level1_, disk_usage_);
    report_->Prepare(analysis_);
  }
  if (scan_.watch) StartWatching();
  // Scope alone changes what a scan enters, not how scrapes get answers.
  if (!config::NeedsScheduler(scan_)) return;
  ScanPolicy policy;
  policy.share_inflight = scan_.share_inflight;
  policy.cache_for = std::chrono::nanoseconds(scan_.cache_for);
  policy.refresh_every = std::chrono::nanoseconds(scan_.refresh_every);
  // As many scans as the metrics handler threads could run without a
  // scheduler.
  policy.max_scans = analyze::ScrapeScans();
  scheduler_ = std::make_unique<ScanScheduler>(
      policy,
      [this](const std::atomic<bool>& stop) {
        return watcher_ != nullptr ? AnswerFromIndex(stop) : ScanForScheduler(stop);
      },
      analysis_.os != nullptr ? *analysis_.os : RealOs());
  if (Error e = scheduler_->Start()) {
    logger::Warnf("{}; scrapes run scans of their own until a background scan starts", e.message());
  }
}

void DiskUsageExporter::StartWatching() {
  if (std::vector<std::string_view> keys = config::KeysWatchCannotKeep(scan_); !keys.empty()) {
    logger::Warnf("scan.watch is off: it cannot be combined with {}", fmt::join(keys, ", "));
    return;
  }
  watch::WatchOptions options;
  options.index.root = root_.dir();
  options.index.ignore = [this](std::string_view path) { return shouldDirBeIgnored({}, path); };
  options.index.one_filesystem = scan_.one_filesystem;
  options.audit_every = std::chrono::nanoseconds(scan_.audit_every);
  options.stall_timeout = std::chrono::nanoseconds(scan_.stall_timeout);
  Result<std::unique_ptr<watch::Watcher>> started = watch::Watcher::Start(std::move(options));
  if (!started.ok()) {
    logger::Warnf("watch mode is off, every answer is a full scan: {}", started.error().message());
    return;
  }
  watcher_ = std::move(*started);
}

std::optional<Clock::time_point> DiskUsageExporter::DeadlineOf(
    const prom::ScrapeContext* scrape) const {
  if (scan_.honor_scrape_timeout && scrape != nullptr) return scrape->deadline();
  return std::nullopt;
}

void DiskUsageExporter::Prepare(const std::shared_ptr<prom::ScrapeContext>& scrape,
                                std::function<void(bool)> ready) {
  if (scheduler_ == nullptr) return ready(false);
  scheduler_->AnswerAsync(DeadlineOf(scrape.get()), [this, scrape, ready = std::move(ready)](
                                                        ScanScheduler::Outcome outcome) {
    // Without the self-metrics, nothing in the answer depends on the scrape:
    // scrapes answered from one result may share its encoding.
    if (!scan_.self_metrics && outcome.result != nullptr && outcome.result->short_of_fds == 0 &&
        outcome.result->not_started.empty()) {
      scrape->ShareAnswer(outcome.result);
    }
    scrape->Keep(this, std::make_shared<const ScanScheduler::Outcome>(std::move(outcome)));
    ready(true);
  });
}

namespace {

// A scrape that cannot be answered: a 503 with `text`, counted under `reason`.
void Refuse(prom::ScrapeContext* scrape, std::string_view reason, std::string text) {
  http::CountRefused(reason);
  if (scrape != nullptr) scrape->SetUnavailable(std::move(text));
}

constexpr std::string_view kShortOfFds = "scan incomplete: the process ran out of file descriptors";

}  // namespace

void DiskUsageExporter::Collect(prom::SampleSink& samples) {
  if (scheduler_ == nullptr) return DiskUsageCollect(samples);
  prom::ScrapeContext* scrape = samples.scrape();
  std::shared_ptr<const ScanResult> answer;
  auto readied = scrape != nullptr
                     ? std::static_pointer_cast<const ScanScheduler::Outcome>(scrape->Kept(this))
                     : nullptr;
  if (readied != nullptr) {
    if (!readied->refused.empty()) return Refuse(scrape, readied->refused, readied->reason);
    answer = readied->result;
  } else {
    answer = scheduler_->Answer(DeadlineOf(scrape));
  }
  if (answer == nullptr) {
    return Refuse(scrape, http::kRefusedScanStopped, "scan stopped: the scrape timed out");
  }
  if (!answer->not_started.empty()) {
    return Refuse(scrape, http::kRefusedThread, "cannot start a scan: " + answer->not_started);
  }
  if (answer->short_of_fds > 0) {
    return Refuse(scrape, http::kRefusedScanIncomplete, std::string(kShortOfFds));
  }
  for (const auto& sample : answer->samples) samples.Push(std::make_unique<KeptSample>(sample));
  if (scan_.self_metrics) {
    PushSelfMetrics(samples, *answer, scheduler_->counts(), rate_limited_ ? rate_limited_() : 0,
                    os().SteadyNow());
    if (watcher_ != nullptr) PushWatchMetrics(samples, watcher_->stats());
  }
}

std::unique_ptr<analyze::ParallelAnalyzer> DiskUsageExporter::NewAnalyzer(
    const std::atomic<bool>* stop) const {
  analyze::AnalyzerOptions options = analysis_;
  options.stop = stop;
  auto analyzer = analyze::CreateAnalyzer(std::move(options));
  analyzer->SetFollowSymlinks(false);
  return analyzer;
}

Result<std::shared_ptr<analyze::Dir>> DiskUsageExporter::analyze(
    analyze::ParallelAnalyzer& analyzer) const {
  return analyzer.AnalyzeDir(
      root_.dir(),
      [this](std::string_view name, std::string_view path) {
        return shouldDirBeIgnored(name, path);
      },
      false);
}

void DiskUsageExporter::DiskUsageCollect(prom::SampleSink& samples) {
  ReleaseOnExit release;  // declared first, so it runs after the tree is dropped
  auto analyzer = NewAnalyzer(nullptr);
  Result<std::shared_ptr<analyze::Dir>> analysed = analyze(*analyzer);
  if (!analysed.ok()) {
    return Refuse(samples.scrape(), http::kRefusedThread,
                  "cannot start a scan: " + analysed.error().message());
  }
  std::shared_ptr<analyze::Dir> top = std::move(*analysed);
  if (analyzer->ShortOfFds() > 0) {
    // Some directories were left out: their usage would be missing from
    // numbers that look whole.
    return Refuse(samples.scrape(), http::kRefusedScanIncomplete, std::string(kShortOfFds));
  }
  SortKeptSubdirs(*top);
  fs::HardLinkedItems links;
  top->UpdateStats(links);
  ReportTree(*top, samples);
}

std::shared_ptr<const ScanResult> DiskUsageExporter::ScanForScheduler(
    const std::atomic<bool>& stop) const {
  ReleaseOnExit release;
  const Clock::time_point began = os().SteadyNow();
  auto analyzer = NewAnalyzer(&stop);
  Result<std::shared_ptr<analyze::Dir>> analysed = analyze(*analyzer);
  std::shared_ptr<ScanResult> result = NewResult();
  if (!analysed.ok()) {
    result->complete = false;
    result->not_started = analysed.error().message();
    result->ended = os().SteadyNow();
    return result;
  }
  std::shared_ptr<analyze::Dir> top = std::move(*analysed);
  if (stop.load()) return nullptr;  // the tree is incomplete
  result->short_of_fds = analyzer->ShortOfFds();
  result->complete = top->flag() != analyze::kFlagError && result->short_of_fds == 0;
  SortKeptSubdirs(*top);
  fs::HardLinkedItems links;
  top->UpdateStats(links);
  KeepingSink keep(result->samples);
  ReportTree(*top, keep);
  result->entries = analyzer->GetProgress().item_count;
  result->unreadable_dirs = analyzer->UnreadableDirs();
  result->stalled_dirs = analyzer->StalledDirs();
  result->ended = os().SteadyNow();
  result->duration_seconds = std::chrono::duration<double>(result->ended - began).count();
  return result;
}

std::shared_ptr<const ScanResult> DiskUsageExporter::AnswerFromIndex(
    const std::atomic<bool>& stop) const {
  const Clock::time_point began = os().SteadyNow();
  // Only the samples, not a tree, are let go with it: trimming the heap
  // after each answer from the index (a walk of the heap, a call per free
  // run) would cost more than it gives back.
  auto result = std::make_shared<ScanResult>();
  KeepingSink keep(result->samples);
  const std::optional<watch::ReadCounts> counts =
      watcher_->Answer([&](int depth, const std::string& path, int64_t usage) {
        PushGauge(depth == 1 ? disk_usage_level1_ : disk_usage_, static_cast<double>(usage),
                  {root_.Shown(path)}, keep);
      });
  // A filesystem that stopped answering the index: a full scan reports it
  // as scans do (unreadable, without waiting again). So does an index short
  // of descriptors: a scan waits for one, and answers 503 if none comes.
  if (!counts || counts->short_of_fds > 0) return ScanForScheduler(stop);
  result->entries = static_cast<int64_t>(counts->entries);
  result->unreadable_dirs = static_cast<int64_t>(counts->unreadable);
  result->ended = os().SteadyNow();
  result->duration_seconds = std::chrono::duration<double>(result->ended - began).count();
  return result;
}

void DiskUsageExporter::Describe(std::vector<std::shared_ptr<const prom::Desc>>& out) const {
  out.push_back(disk_usage_);
  out.push_back(disk_usage_level1_);
  if (scan_.self_metrics) DescribeSelfMetrics(out);
  if (scan_.self_metrics && watcher_ != nullptr) DescribeWatchMetrics(out);
}

void DiskUsageExporter::SetIgnoreDirPaths(const std::vector<std::string>& paths) {
  ignore_dir_paths_ = std::set<std::string, std::less<>>(paths.begin(), paths.end());
}

bool DiskUsageExporter::shouldDirBeIgnored(std::string_view, std::string_view path) const {
  return ignore_dir_paths_.find(root_.ShownView(path)) != ignore_dir_paths_.end();
}

void DiskUsageExporter::reportItem(const analyze::Node* item, int depth, int max_depth,
                                   prom::SampleSink& samples) const {
  // An explicit stack keeps the walk's order (each depth-1 entry, then its
  // children) without recursion.
  std::vector<std::pair<const analyze::Node*, int>> stack{{item, depth}};
  while (!stack.empty()) {
    auto [node, d] = stack.back();
    stack.pop_back();
    if (d == max_depth) {
      push(disk_usage_, *node, samples);
    } else if (d == 1) {
      push(disk_usage_level1_, *node, samples);
    }
    const analyze::Dir* dir = node->AsDir();
    if (dir != nullptr && d + 1 <= max_depth) {
      const std::span<analyze::Node* const> children = dir->children();
      for (auto c = children.rbegin(); c != children.rend(); ++c) stack.emplace_back(*c, d + 1);
    }
  }
}

void DiskUsageExporter::push(const std::shared_ptr<const prom::Desc>& desc,
                             const analyze::Node& node, prom::SampleSink& samples) const {
  PushGauge(desc, static_cast<double>(node.usage()), {root_.Shown(node.path())}, samples);
}

void DiskUsageExporter::ReportTree(const analyze::Dir& top, prom::SampleSink& samples) const {
  if (report_ == nullptr) return reportItem(&top, 0, 2, samples);
  report_->Push(top, samples);
}

}  // namespace spacetally::metrics
