// The collector's depth walk and ignore set, on a real tree.
#include "metrics/disk_usage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "analyze/analyzer.h"
#include "config/config.h"
#include "exporter/registry.h"
#include "prom/registry.h"
#include "prom/test_collectors.h"
#include "support.h"

namespace spacetally::metrics {
namespace {

// Stores each pushed value under its family name and then its path, so a test can ask which paths
// a level reported. A second push of the same path in one family fails the test.
class CapturingSink final : public prom::SampleSink {
 public:
  void Push(std::unique_ptr<prom::Sample> sample) override {
    prom::MetricRecord rec;
    // A failed ASSERT leaves only this Push, not the test that drives the sink.
    ASSERT_TRUE(sample->Write(&rec).ok());
    auto& family = families[sample->desc().fq_name()];
    ASSERT_EQ(rec.labels.size(), 1u);
    EXPECT_EQ(rec.labels[0].name, "path");
    EXPECT_TRUE(family.emplace(rec.labels[0].value, *rec.gauge).second)
        << "pushed twice: " << rec.labels[0].value;
  }
  std::map<std::string, std::map<std::string, double>> families;
};

// Level 2 carries the plain family name; level 1 is the one with its number in it.
constexpr char kLevel1[] = "disk_usage_node_disk_usage_level_1_bytes";
constexpr char kLevel2[] = "disk_usage_node_disk_usage_bytes";

// The entry "a" lies at depth 1, "a/b" and "a/small" at depth 2, and "a/b/deep" at depth 3, which
// must not show up as an entry of its own.
TEST(DiskUsageExporterTest, ReportsDepthOneAndTwoOnly) {
  testing::TempDir dir;
  dir.WriteFile("a/b/deep/file", std::string(10000, 'x'));
  dir.WriteFile("a/small", "1");
  dir.WriteFile("top-file", std::string(5000, 'y'));
  ASSERT_EQ(::mkdir(dir.Join("empty").c_str(), 0755), 0);
  // If the link were followed, it would report the usage of /usr and not its own.
  ASSERT_EQ(::symlink("/usr", dir.Join("link").c_str()), 0);
  // A name that is not UTF-8 cannot be a label value: left out, the rest kept.
  dir.WriteFile("a/bad\xff", "z");
  ASSERT_EQ(::mkdir(dir.Join("bad\xfe").c_str(), 0755), 0);

  auto analyzer = analyze::CreateAnalyzer();
  auto top = analyzer->AnalyzeDir(dir.path(), {}, true).value();
  fs::HardLinkedItems links;
  top->UpdateStats(links);
  DiskUsageExporter exporter;
  CapturingSink sink;
  // The top is level 0 and 2 is the deepest level to report.
  exporter.reportItem(top.get(), 0, 2, sink);

  // operator[] creates an empty family if nothing was pushed, so a missing family shows up as a
  // wrong size. References into a std::map stay valid when the next line inserts.
  const auto& l1 = sink.families[kLevel1];
  const auto& l2 = sink.families[kLevel2];
  EXPECT_EQ(l1.size(), 4u);  // a, top-file, empty, link; not "bad\xfe"
  EXPECT_EQ(l1.count(dir.path()), 0u) << "the top is never reported";
  // A directory counts as a fixed 4096 bytes, whatever size the filesystem gives it.
  EXPECT_EQ(l1.at(dir.Join("empty")), 4096);
  struct stat st;
  ASSERT_EQ(::lstat(dir.Join("link").c_str(), &st), 0);
  // st_blocks counts units of 512 bytes. It can be 0 for a short link stored in its inode, so the
  // expected value is read from the filesystem.
  EXPECT_EQ(l1.at(dir.Join("link")), st.st_blocks * 512.0) << "a symlink reports its own usage";
  // Strictly greater, because "a" adds its own 4096 bytes to everything below it.
  EXPECT_GT(l1.at(dir.Join("a")), l2.at(dir.Join("a/b")));
  EXPECT_EQ(l2.count(dir.Join("a/b")), 1u);
  EXPECT_EQ(l2.count(dir.Join("a/small")), 1u);
  EXPECT_EQ(l2.count(dir.Join("a/b/deep")), 0u) << "nothing below depth 2";
  EXPECT_EQ(l2.size(), 2u) << "the non-UTF-8 file at depth 2 is left out";
  // An entry belongs to one level, so no path may appear in both families.
  for (const auto& [path, v] : l2) EXPECT_EQ(l1.count(path), 0u) << path;
}

// The whole path string is compared: "/dev/" with its trailing slash does not match "/dev". A new
// collector starts with /proc and /dev in its set, and SetIgnoreDirPaths replaces that set.
TEST(DiskUsageExporterTest, IgnoresExactPathsOnly) {
  DiskUsageExporter exporter;
  EXPECT_TRUE(exporter.shouldDirBeIgnored("proc", "/proc"));
  EXPECT_TRUE(exporter.shouldDirBeIgnored("dev", "/dev"));
  EXPECT_FALSE(exporter.shouldDirBeIgnored("proc", "/srv/proc")) << "only the exact paths";
  EXPECT_FALSE(exporter.shouldDirBeIgnored("dev", "/dev/"));
  EXPECT_TRUE(exporter.shouldDirBeIgnored("anything", "/proc")) << "the name is not consulted";
  exporter.SetIgnoreDirPaths({});
  EXPECT_FALSE(exporter.shouldDirBeIgnored("proc", "/proc")) << "replaced, not merged";
  exporter.SetIgnoreDirPaths({"/x"});
  EXPECT_TRUE(exporter.shouldDirBeIgnored("x", "/x"));
}

// The order is part of the check: the level 2 family comes first. Without ConfigureScans there are
// just these two.
TEST(DiskUsageExporterTest, DescribesBothFamilies) {
  DiskUsageExporter exporter;
  std::vector<std::shared_ptr<const prom::Desc>> descs;
  exporter.Describe(descs);
  ASSERT_EQ(descs.size(), 2u);
  EXPECT_EQ(descs[0]->fq_name(), kLevel2);
  EXPECT_EQ(descs[0]->help(), "Disk usage of the directory/file");
  EXPECT_EQ(descs[1]->fq_name(), kLevel1);
  EXPECT_EQ(descs[1]->help(), "Disk usage of the directory/file level 1");
}

// Every family the collector pushes, its own included, is announced to the
// metrics registry, which then refuses another collector that would reuse a
// name with another help or labels.
TEST(DiskUsageExporterTest, TheRegistryChecksEveryFamilyItPushes) {
  testing::TempDir dir;
  dir.WriteFile("a/f", "x");
  auto collector = std::make_shared<DiskUsageExporter>(dir.path());
  config::ScanConfig scan;
  // Adds the collector's own families, which is why more than ten are expected below.
  scan.self_metrics = true;
  // Done before registration, because the registry takes the announced families when the collector
  // is registered.
  collector->ConfigureScans(scan, {});
  auto list = exporter::NewRegistry();
  list->Register(collector);
  prom::Registry registry;
  // Register returns an error that tests true on failure, so false means accepted.
  ASSERT_FALSE(registry.Register(list));

  std::set<std::string> described;
  std::vector<std::shared_ptr<const prom::Desc>> descs;
  collector->Describe(descs);
  for (const auto& d : descs) described.insert(d->fq_name());
  prom::GatherResult gathered = registry.Gather();
  ASSERT_TRUE(gathered.errors.empty()) << prom::JoinErrors(gathered.errors);
  ASSERT_GT(gathered.families.size(), 10u);
  // Checked in one direction only: a family that is announced but has no sample in this scrape is
  // no failure.
  for (const prom::MetricFamily& f : gathered.families) {
    EXPECT_TRUE(described.contains(f.name)) << f.name << " is pushed but not announced";
  }

  // One usage family and one of the collector's own, so both kinds are shown to be announced.
  for (const char* name : {kLevel2, "spacetally_scans_started_total"}) {
    // Pushes nothing; its description alone, a known name with another help text, must get it
    // refused at registration.
    auto clash = std::make_shared<prom::testing::FuncCollector>(
        [](prom::SampleSink&) {},
        std::vector<std::shared_ptr<const prom::Desc>>{prom::NewDesc(name, "other", {})});
    EXPECT_NE(registry.Register(clash).message().find("different help string"), std::string::npos)
        << name;
  }
}

}  // namespace
}  // namespace spacetally::metrics
