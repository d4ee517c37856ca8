/*
 * Follows samples from the collectors' callbacks through Registry::Gather to sorted families and a
 * list of errors. A test registers callbacks that push samples into a sink, gathers, and compares
 * names, order and exact messages. Samples are made either through the checked constructors or as
 * raw records, which can carry faults that the checked ones refuse. Descriptors that a collector
 * announces are checked at registration; those of a collector that announces none are judged only
 * while gathering. Each test has its own registry, so nothing carries over between them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "prom/registry.h"
#include "test_collectors.h"

namespace spacetally::prom {
namespace {

using testing::FuncCollector;
using testing::Gauge;
using testing::PathDesc;
using testing::RawSample;

// Keeps the order of r.errors, so comparing the result also checks the order in which failures
// were reported.
std::vector<std::string> Messages(const GatherResult& r) {
  std::vector<std::string> out;
  for (const Error& e : r.errors) out.push_back(e.message());
  return out;
}

// Reads the first label of each record whatever its name. at(0) throws for a record without
// labels, so use this only on families whose samples all have one.
std::vector<std::string> Paths(const MetricFamily& f) {
  std::vector<std::string> out;
  for (const MetricRecord& r : f.metrics) out.push_back(r.labels.at(0).value);
  return out;
}

TEST(NewConstSample, RefusesWhatNoFamilyCanCarry) {
  auto d = PathDesc("m", "h");
  // The byte 0xff can occur nowhere in UTF-8. The message shows it as an escape, so the error text
  // itself stays printable.
  auto bad_utf8 = NewConstSample(d, ValueType::kGauge, 1, {"/a\xff"});
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_EQ(bad_utf8.error().message(), "label value \"/a\\xff\" is not valid UTF-8");

  auto count = NewConstSample(d, ValueType::kGauge, 1, {"/a", "/b"});
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().message(),
            "inconsistent label cardinality: expected 1 label values but got 2 in "
            "[]string{\"/a\", \"/b\"}");

  // NewDesc still returns an object for an invalid name and stores the error inside it. Making a
  // sample from that descriptor is what brings the error out.
  auto bad_desc = NewConstSample(NewDesc("1m", "h", {}), ValueType::kGauge, 1, {});
  ASSERT_FALSE(bad_desc.ok());
  EXPECT_EQ(bad_desc.error().message(), "\"1m\" is not a valid metric name");
}

// An empty want marks a valid descriptor. A colon is allowed in metric names but not in label
// names, and a label may begin with one underscore but not with two.
TEST(NewDesc, Errors) {
  struct Case {
    std::shared_ptr<const Desc> d;
    const char* want;
  } cases[] = {
      {NewDesc("disk_usage_node_disk_usage_bytes", "h", {"path"}), ""},
      {NewDesc("a:b_c9", "h", {"_x", "y2"}), ""},
      {NewDesc("", "h", {}), "\"\" is not a valid metric name"},
      {NewDesc("a-b", "h", {}), "\"a-b\" is not a valid metric name"},
      {NewDesc("m", "h", {"__path"}), "\"__path\" is not a valid label name for metric \"m\""},
      {NewDesc("m", "h", {"a:b"}), "\"a:b\" is not a valid label name for metric \"m\""},
      {NewDesc("m", "h", {"a", "b", "a"}),
       "duplicate label names in constant and variable labels for metric \"m\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.d->err() ? c.d->err().message() : "", c.want) << c.d->fq_name();
  }
  // Label names are printed in the order they were declared, and quotes in the help text are
  // escaped.
  EXPECT_EQ(
      NewDesc("m", "say \"hi\"", {"a", "b"})->String(),
      "Desc{fqName: \"m\", help: \"say \\\"hi\\\"\", constLabels: {}, variableLabels: {a,b}}");
}

TEST(Gather, SortsFamiliesAndSamplesBytewise) {
  auto level2 = PathDesc("disk_usage_node_disk_usage_bytes", "Disk usage of the directory/file");
  auto level1 = PathDesc("disk_usage_node_disk_usage_level_1_bytes",
                         "Disk usage of the directory/file level 1");
  Registry reg;
  // An Error tests true when it holds a failure, so ASSERT_FALSE means that registration
  // succeeded. The callback refers to descriptors declared before reg, which therefore outlive it.
  ASSERT_FALSE(reg.Register(std::make_shared<FuncCollector>([&](SampleSink& s) {
    // The level 1 samples are pushed first and the paths out of order, so the sorted result cannot
    // come from arrival order.
    for (const char* p : {"/usr", "/a", "/Z", "/\xc3\xa9t\xc3\xa9"}) s.Push(Gauge(level1, 1, {p}));
    for (const char* p : {"/usr/local", "/usr/lib64", "/usr/lib", "/usr/li"}) {
      s.Push(Gauge(level2, 4096, {p}));
    }
  })));
  GatherResult r = reg.Gather();
  ASSERT_TRUE(r.errors.empty());
  ASSERT_EQ(r.families.size(), 2u);
  EXPECT_EQ(r.families[0].name, "disk_usage_node_disk_usage_bytes");
  EXPECT_EQ(r.families[0].type, MetricType::kGauge);
  // A path that is a prefix of another sorts before it, and "/usr/lib64" precedes "/usr/local"
  // because 'i' < 'o'.
  EXPECT_EQ(Paths(r.families[0]),
            (std::vector<std::string>{"/usr/li", "/usr/lib", "/usr/lib64", "/usr/local"}));
  EXPECT_EQ(r.families[1].help, "Disk usage of the directory/file level 1");
  // Bytes compare unsigned: "/Z" < "/a" < "/usr" < "/été".
  EXPECT_EQ(Paths(r.families[1]),
            (std::vector<std::string>{"/Z", "/a", "/usr", "/\xc3\xa9t\xc3\xa9"}));
}

TEST(Gather, SortsByLabelCountThenValuesInNameOrder) {
  auto d0 = NewDesc("m", "h", {});
  auto d2 = NewDesc("m", "h", {"b", "a"});  // values sort by label name: a first
  Registry reg;
  // Values pair with the names as declared, b then a, so the first sample is b="1", a="y" and the
  // second b="2", a="x". Comparing in declared order would put the first one ahead; comparing a
  // first reverses them. The sample without labels goes before both.
  ASSERT_FALSE(reg.Register(std::make_shared<FuncCollector>([&](SampleSink& s) {
    s.Push(Gauge(d2, 1, {"1", "y"}));
    s.Push(Gauge(d2, 2, {"2", "x"}));
    s.Push(Gauge(d0, 3, {}));
  })));
  GatherResult r = reg.Gather();
  // The streamed message is evaluated only when the assertion fails, and then errors has at least
  // one element to index.
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].message();
  ASSERT_EQ(r.families.size(), 1u);
  const auto& m = r.families[0].metrics;
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(*m[0].gauge, 3);
  EXPECT_EQ(*m[1].gauge, 2);  // a="x" < a="y"
  EXPECT_EQ(m[1].labels[0].name, "a");
  EXPECT_EQ(*m[2].gauge, 1);
}

// Each failed test adds one error with its exact message, and the rest of
// the gather goes on.
TEST(Gather, ReportsEveryFailedTest) {
  auto d = PathDesc("m", "help");
  auto other_help = PathDesc("m", "other");
  auto bad_name = NewDesc("m", "help", {"__bad"});
  Registry reg;
  // The first sample fixes the family's help text and gauge type, and the later ones are measured
  // against it. Moving it would change most of the expected messages.
  ASSERT_FALSE(reg.Register(std::make_shared<FuncCollector>([&](SampleSink& s) {
    s.Push(Gauge(d, 1, {"/a"}));
    s.Push(Gauge(d, 2, {"/a"}));                                    // repeated
    s.Push(Gauge(other_help, 1, {"/b"}));                           // help clash
    s.Push(std::make_unique<RawSample>(bad_name, MetricRecord{}));  // invalid descriptor
    // RawSample skips the checks of NewConstSample, which would refuse this path before it reached
    // the gather. The record's fields are the labels, then the gauge, counter and untyped values,
    // so the position of the 1 sets the kind.
    s.Push(std::make_unique<RawSample>(d, MetricRecord{{{"path", "/c\xfe"}}, 1, {}, {}}));
    s.Push(std::make_unique<RawSample>(d, MetricRecord{{{"path", "/d"}}, {}, 1, {}}));
    s.Push(std::make_unique<RawSample>(d, MetricRecord{{{"path", "/e"}}, {}, {}, 1}));
    s.Push(std::make_unique<RawSample>(d, MetricRecord{{{"path", "/f"}}, {}, {}, {}}));
    s.Push(std::make_unique<RawSample>(d, MetricRecord{{{"p", "1"}, {"p", "2"}}, 1, {}, {}}));
    s.Push(std::make_unique<RawSample>(d, MetricRecord{{{"a-b", "1"}}, 1, {}, {}}));
    // A record with neither labels nor value, under a name of its own: it must give an error and
    // must not leave an empty "fresh" family behind.
    s.Push(std::make_unique<RawSample>(NewDesc("fresh", "h", {}), MetricRecord{}));
    s.Push(std::make_unique<RawSample>(d, MetricRecord{}, Error("boom")));
    // A good sample after all the bad ones shows that no failure stops the collection.
    s.Push(Gauge(d, 3, {"/z"}));
  })));
  GatherResult r = reg.Gather();
  // Thirteen samples go in, two are kept and eleven are reported, in the order they were pushed.
  // In the type errors, the kind named is the one the sample carries, not the kind of the family.
  EXPECT_EQ(Messages(r),
            (std::vector<std::string>{
                "collected metric \"m\" { label:{name:\"path\" value:\"/a\"} gauge:{value:2}} was "
                "collected before with the same name and label values",
                "collected metric m label:{name:\"path\" value:\"/b\"} gauge:{value:1} has help "
                "\"other\" but should have \"help\"",
                "\"__bad\" is not a valid label name for metric \"m\"",
                "collected metric \"m\" { label:{name:\"path\" value:\"/c\\xfe\"} gauge:{value:1}} "
                "has a label named \"path\" whose value is not utf8: \"/c\\xfe\"",
                "collected metric m label:{name:\"path\" value:\"/d\"} counter:{value:1} should be "
                "a Counter",
                "collected metric m label:{name:\"path\" value:\"/e\"} untyped:{value:1} should be "
                "Untyped",
                "empty metric collected: label:{name:\"path\" value:\"/f\"}",
                "collected metric \"m\" { label:{name:\"p\" value:\"1\"} label:{name:\"p\" "
                "value:\"2\"} gauge:{value:1}} has two or more labels with the same name: p",
                "collected metric \"m\" { label:{name:\"a-b\" value:\"1\"} gauge:{value:1}} has a "
                "label with an invalid name: a-b",
                "empty metric collected: ",
                "error collecting metric Desc{fqName: \"m\", help: \"help\", constLabels: {}, "
                "variableLabels: {path}}: boom",
            }));
  ASSERT_EQ(r.families.size(), 1u);
  EXPECT_EQ(Paths(r.families[0]), (std::vector<std::string>{"/a", "/z"}));
  // A single error is returned as its bare message; the count and the bullets appear only from two
  // errors on.
  EXPECT_EQ(JoinErrors({r.errors[0]}), r.errors[0].message());
  EXPECT_EQ(JoinErrors({Error("x"), Error("y")}), "2 error(s) occurred:\n* x\n* y");
}

TEST(Gather, FamilyTypeComesFromItsFirstSample) {
  auto d = NewDesc("m", "h", {});
  Registry reg;
  ASSERT_FALSE(reg.Register(std::make_shared<FuncCollector>([&](SampleSink& s) {
    // The counter arrives first and makes the family a counter, so the gauge after it is refused
    // although the two share a descriptor.
    s.Push(std::make_unique<RawSample>(d, MetricRecord{{}, {}, 5, {}}));
    s.Push(std::make_unique<RawSample>(d, MetricRecord{{}, 6, {}, {}}));
  })));
  GatherResult r = reg.Gather();
  EXPECT_EQ(Messages(r),
            (std::vector<std::string>{"collected metric m gauge:{value:6} should be a Gauge"}));
  ASSERT_EQ(r.families.size(), 1u);
  EXPECT_EQ(r.families[0].type, MetricType::kCounter);
}

// More samples than the queue holds, from several collectors at once: the
// producers must wait and be woken, and nothing may be lost or repeated.
TEST(Gather, ManyCollectorsThroughTheBoundedQueue) {
  constexpr int kCollectors = 4, kEach = 5000;
  Registry reg;
  for (int c = 0; c < kCollectors; ++c) {
    auto d = PathDesc("m" + std::to_string(c), "h");
    // d is captured by value because the loop variable ends with each iteration, while the
    // collector lives on in the registry.
    ASSERT_FALSE(reg.Register(std::make_shared<FuncCollector>([d](SampleSink& s) {
      // The collectors use the same paths, but their metric names differ (m0 to m3), so none of
      // the 20000 samples is a repeat.
      for (int i = 0; i < kEach; ++i) s.Push(Gauge(d, i, {"/" + std::to_string(i)}));
    })));
  }
  GatherResult r = reg.Gather();
  ASSERT_TRUE(r.errors.empty());
  ASSERT_EQ(r.families.size(), size_t{kCollectors});
  for (const MetricFamily& f : r.families) EXPECT_EQ(f.metrics.size(), size_t{kEach});
}

TEST(Gather, EmptyRegistryAndSilentCollectorGiveNothing) {
  Registry reg;
  EXPECT_TRUE(reg.Gather().families.empty());
  // Registering a collector creates no family by itself; one appears only when a sample is
  // accepted.
  ASSERT_FALSE(reg.Register(std::make_shared<FuncCollector>([](SampleSink&) {})));
  GatherResult r = reg.Gather();
  EXPECT_TRUE(r.families.empty());
  EXPECT_TRUE(r.errors.empty());
}

TEST(Gather, CollectorExceptionFailsTheGatherInsteadOfTheProcess) {
  auto d = PathDesc("m", "h");
  Registry reg;
  ASSERT_FALSE(reg.Register(std::make_shared<FuncCollector>([&](SampleSink& s) {
    s.Push(Gauge(d, 1, {"/a"}));
    // Thrown after a sample was already pushed, so the failure falls in the middle of a
    // collection. Its text must come back as an ordinary error of the gather.
    throw std::runtime_error("disk on fire");
  })));
  EXPECT_EQ(Messages(reg.Gather()),
            (std::vector<std::string>{"error collecting metrics: disk on fire"}));
}

TEST(Gather, ConcurrentGathersAreIndependent) {
  auto d = PathDesc("m", "h");
  Registry reg;
  ASSERT_FALSE(reg.Register(std::make_shared<FuncCollector>([&](SampleSink& s) {
    // This callback can run in several threads at once, so it only reads d and writes to the sink
    // it was given.
    for (int i = 0; i < 2000; ++i) s.Push(Gauge(d, i, {"/" + std::to_string(i)}));
  })));
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      GatherResult r = reg.Gather();
      // The threads only count their successes and leave the assertion to the main thread. The
      // counter is atomic because they may finish together, and it is read after every join.
      if (r.errors.empty() && r.families.size() == 1 && r.families[0].metrics.size() == 2000)
        ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);
}

TEST(Register, ChecksAnnouncedDescriptors) {
  auto nothing = [](SampleSink&) {};
  Registry reg;
  auto a = PathDesc("a", "help");
  // The second argument is the list of descriptors the collector announces. This one stays
  // registered as the reference for the rows below.
  ASSERT_FALSE(reg.Register(std::make_shared<FuncCollector>(nothing, std::vector{a})));

  struct Case {
    std::shared_ptr<const Desc> d;
    std::string want;
  } cases[] = {
      {NewDesc("bad name", "h", {}), "\"bad name\" is not a valid metric name"},
      {PathDesc("a", "help"),
       "descriptor Desc{fqName: \"a\", help: \"help\", constLabels: {}, variableLabels: {path}} "
       "already exists with the same fully-qualified name and const label values"},
      {PathDesc("a", "other"),
       "a previously registered descriptor with the same fully-qualified name as Desc{fqName: "
       "\"a\", help: \"other\", constLabels: {}, variableLabels: {path}} has different label "
       "names or a different help string"},
  };
  for (const Case& c : cases) {
    // Each row is expected to be refused, so a is still the only descriptor to compare with when
    // the next row is tried.
    Error err = reg.Register(std::make_shared<FuncCollector>(nothing, std::vector{c.d}));
    EXPECT_EQ(err.message(), c.want);
  }
  // A collector announcing nothing is never refused, not even twice.
  auto unchecked = std::make_shared<FuncCollector>(nothing);
  EXPECT_FALSE(reg.Register(unchecked));
  EXPECT_FALSE(reg.Register(unchecked));
}

TEST(Register, UncheckedCollectorTwiceRepeatsEverySample) {
  auto d = PathDesc("m", "h");
  auto c = std::make_shared<FuncCollector>([&](SampleSink& s) {
    s.Push(Gauge(d, 1, {"/a"}));
    s.Push(Gauge(d, 1, {"/b"}));
  });
  Registry reg;
  ASSERT_FALSE(reg.Register(c));
  ASSERT_FALSE(reg.Register(c));
  GatherResult r = reg.Gather();
  ASSERT_EQ(r.errors.size(), 2u);
  // The order is fixed even if the two runs interleave: each pushes "/a" before "/b", so the
  // second "/a" always comes ahead of the second "/b". Both copies have the value 1, so the text
  // is the same whichever copy is refused.
  EXPECT_EQ(JoinErrors(r.errors),
            "2 error(s) occurred:\n"
            "* collected metric \"m\" { label:{name:\"path\" value:\"/a\"} gauge:{value:1}} was "
            "collected before with the same name and label values\n"
            "* collected metric \"m\" { label:{name:\"path\" value:\"/b\"} gauge:{value:1}} was "
            "collected before with the same name and label values");
}

}  // namespace
}  // namespace spacetally::prom
