#include "metrics/disk_usage.h"

#include <utility>

#include "analyze/analyzer.h"
#include "analyze/memory.h"
#include "base/strings.h"
#include "logger/logger.h"

namespace spacetally::metrics {
namespace {

// The collector registers itself while the program initialises, before the
// command line is read: it takes no configuration.
const bool kRegistered = [] {
  exporter::Register(NewDiskUsageExporter());
  return true;
}();

// Releases free memory however the collect ends, after the tree is gone.
class ReleaseOnExit final {
 public:
  ReleaseOnExit() = default;
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;
  ~ReleaseOnExit() { analyze::ReleaseFreeMemory(); }
};

}  // namespace

DiskUsageExporter::DiskUsageExporter()
    : diskUsage(prom::NewDesc("disk_usage_node_disk_usage_bytes",
                              "Disk usage of the directory/file", {"path"})),
      diskUsageLevel1(prom::NewDesc("disk_usage_node_disk_usage_level_1_bytes",
                                    "Disk usage of the directory/file level 1", {"path"})),
      ignoreDirPaths{"/proc", "/dev"} {}

std::shared_ptr<DiskUsageExporter> NewDiskUsageExporter() {
  return std::make_shared<DiskUsageExporter>();
}

void DiskUsageExporter::Collect(prom::SampleSink& samples) { DiskUsageCollect(samples); }

void DiskUsageExporter::DiskUsageCollect(prom::SampleSink& samples) {
  ReleaseOnExit release;  // declared first, so it runs after the tree is dropped
  auto analyzer = analyze::CreateAnalyzer();
  analyzer->SetFollowSymlinks(false);
  // Only depths 1 and 2 are reported: everything deeper is folded into its
  // depth-2 ancestor as soon as it is scanned, so a scrape's memory follows
  // the directories in flight, not the number of files on the host.
  analyze::AnalyzerOptions options;
  options.keep_depth = 2;
  analyzer->SetOptions(options);
  std::shared_ptr<analyze::Dir> top = analyzer->AnalyzeDir(
      "/",
      [this](std::string_view name, std::string_view path) {
        return shouldDirBeIgnored(name, path);
      },
      false);
  fs::HardLinkedItems links;
  top->UpdateStats(links);
  reportItem(top.get(), 0, 2, samples);
}

void DiskUsageExporter::Describe(std::vector<std::shared_ptr<const prom::Desc>>& out) const {
  out.push_back(diskUsage);
  out.push_back(diskUsageLevel1);
}

void DiskUsageExporter::SetIgnoreDirPaths(const std::vector<std::string>& paths) {
  ignoreDirPaths = std::set<std::string, std::less<>>(paths.begin(), paths.end());
}

bool DiskUsageExporter::shouldDirBeIgnored(std::string_view, std::string_view path) const {
  return ignoreDirPaths.find(path) != ignoreDirPaths.end();
}

void DiskUsageExporter::reportItem(fs::Item* item, int depth, int max_depth,
                                   prom::SampleSink& samples) const {
  // An explicit stack keeps the walk's order (each depth-1 entry, then its
  // children) without recursion.
  std::vector<std::pair<fs::Item*, int>> stack{{item, depth}};
  while (!stack.empty()) {
    auto [it, d] = stack.back();
    stack.pop_back();
    if (d == max_depth) {
      push(diskUsage, it, samples);
    } else if (d == 1) {
      push(diskUsageLevel1, it, samples);
    }
    if (it->IsDir() && d + 1 <= max_depth) {
      const fs::Files children = it->GetFiles();
      for (auto c = children.items().rbegin(); c != children.items().rend(); ++c)
        stack.emplace_back(*c, d + 1);
    }
  }
}

void DiskUsageExporter::push(const std::shared_ptr<const prom::Desc>& desc, fs::Item* item,
                             prom::SampleSink& samples) const {
  std::string path = item->GetPath();
  auto sample = prom::NewConstSample(desc, prom::ValueType::kGauge,
                                     static_cast<double>(item->GetUsage()), {path});
  if (!sample.ok()) {
    // A name that is not UTF-8 cannot be a label value. Any local user can
    // create one (under /tmp, say); failing the whole scrape for it would
    // blind monitoring of every other path, so the entry is left out.
    logger::Infof("skipping path that is not valid UTF-8: {}", Quote(path));
    return;
  }
  samples.Push(std::move(sample).value());
}

}  // namespace spacetally::metrics
