#include "exporter/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "prom/metric.h"
#include "prom/registry.h"

namespace spacetally::exporter {
namespace {

// Pushes one gauge sample per path, and records the thread it ran on. The
// registry joined to a metrics registry is collected by several gathering
// threads at once, hence the atomic.
class PathsMetric final : public Metric {
 public:
  explicit PathsMetric(std::vector<std::string> paths, std::string family = "m")
      : desc_(prom::NewDesc(family, "h", {"path"})), paths_(std::move(paths)) {}
  void Collect(prom::SampleSink& samples) override {
    thread_.store(std::this_thread::get_id());
    for (const std::string& p : paths_) {
      auto s = prom::NewConstSample(desc_, prom::ValueType::kGauge, 1, {p});
      if (s.ok()) samples.Push(std::move(s).value());
    }
  }
  std::atomic<std::thread::id> thread_;

 private:
  std::shared_ptr<const prom::Desc> desc_;
  std::vector<std::string> paths_;
};

class RecordingSink final : public prom::SampleSink {
 public:
  void Push(std::unique_ptr<prom::Sample> sample) override {
    prom::MetricRecord r;
    (void)sample->Write(&r);
    paths.push_back(r.labels.at(0).value);
  }
  std::vector<std::string> paths;
};

// Registered from a static initialiser: the list is created on first use,
// however early that is.
const bool registered_early = [] {
  Register(std::make_shared<PathsMetric>(std::vector<std::string>{"/early"}, "early"));
  return true;
}();

TEST(Registry, CollectsInRegistrationOrderOnTheCallingThread) {
  auto reg = NewRegistry();
  auto a = std::make_shared<PathsMetric>(std::vector<std::string>{"/z", "/y"});
  auto b = std::make_shared<PathsMetric>(std::vector<std::string>{"/a"});
  reg->Register(a);
  reg->Register(b);
  reg->Register(a);  // no duplicate test
  std::vector<std::shared_ptr<const prom::Desc>> descs;
  reg->Describe(descs);
  EXPECT_TRUE(descs.empty());

  auto snapshot = reg->GetMetrics();
  reg->Register(std::make_shared<PathsMetric>(std::vector<std::string>{"/late"}));
  EXPECT_EQ(snapshot.size(), 3u);  // a later registration leaves a snapshot alone
  EXPECT_EQ(reg->GetMetrics().size(), 4u);

  RecordingSink sink;
  reg->Collect(sink);
  EXPECT_EQ(sink.paths, (std::vector<std::string>{"/z", "/y", "/a", "/z", "/y", "/late"}));
  EXPECT_EQ(a->thread_.load(), std::this_thread::get_id());
}

// Blocks in Collect until released, so a registration can happen while a
// gather is in progress.
class GateMetric final : public Metric {
 public:
  void Collect(prom::SampleSink& samples) override {
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [this] { return open_; });
    inner_.Collect(samples);
  }
  void WaitEntered() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return entered_; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
  PathsMetric inner_{{"/gate"}};
};

TEST(Registry, RegistrationDuringAGatherDoesNotAffectIt) {
  auto reg = NewRegistry();
  auto gate = std::make_shared<GateMetric>();
  reg->Register(gate);
  prom::Registry prom_reg;
  ASSERT_FALSE(prom_reg.Register(reg));

  prom::GatherResult first;
  std::thread t([&] { first = prom_reg.Gather(); });
  gate->WaitEntered();
  reg->Register(std::make_shared<PathsMetric>(std::vector<std::string>{"/new"}));
  gate->Open();
  t.join();
  ASSERT_TRUE(first.errors.empty());
  ASSERT_EQ(first.families.size(), 1u);
  EXPECT_EQ(first.families[0].metrics.size(), 1u);

  prom::GatherResult second = prom_reg.Gather();
  ASSERT_EQ(second.families.size(), 1u);
  EXPECT_EQ(second.families[0].metrics.size(), 2u);
}

// The program's list joined to a metrics registry: once, every sample of
// the collectors registered at start-up arrives; twice, every sample
// arrives twice and the gather reports each repeat.
TEST(DefaultRegistry, JoinsTheMetricsRegistry) {
  ASSERT_TRUE(registered_early);
  Register(std::make_shared<PathsMetric>(std::vector<std::string>{"/a", "/b"}));

  prom::Registry once;
  RegisterPrometheus(once);
  prom::GatherResult r = once.Gather();
  ASSERT_TRUE(r.errors.empty());
  ASSERT_EQ(r.families.size(), 2u);
  EXPECT_EQ(r.families[0].name, "early");
  EXPECT_EQ(r.families[1].metrics.size(), 2u);

  prom::Registry twice;
  RegisterPrometheus(twice);
  RegisterPrometheus(twice);
  EXPECT_EQ(prom::JoinErrors(twice.Gather().errors),
            "3 error(s) occurred:\n"
            "* collected metric \"early\" { label:{name:\"path\" value:\"/early\"} "
            "gauge:{value:1}} was collected before with the same name and label values\n"
            "* collected metric \"m\" { label:{name:\"path\" value:\"/a\"} gauge:{value:1}} was "
            "collected before with the same name and label values\n"
            "* collected metric \"m\" { label:{name:\"path\" value:\"/b\"} gauge:{value:1}} was "
            "collected before with the same name and label values");
}

}  // namespace
}  // namespace spacetally::exporter
