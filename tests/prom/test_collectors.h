// Collectors and samples for driving a gather with chosen content, sound or
// not.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "prom/metric.h"
#include "prom/registry.h"

namespace spacetally::prom::testing {

// Runs a function as its Collect; announces nothing unless given
// descriptors.
class FuncCollector final : public Collector {
 public:
  explicit FuncCollector(std::function<void(SampleSink&)> fn,
                         std::vector<std::shared_ptr<const Desc>> descs = {})
      : fn_(std::move(fn)), descs_(std::move(descs)) {}
  void Describe(std::vector<std::shared_ptr<const Desc>>& out) override {
    out.insert(out.end(), descs_.begin(), descs_.end());
  }
  void Collect(SampleSink& out) override { fn_(out); }

 private:
  std::function<void(SampleSink&)> fn_;
  std::vector<std::shared_ptr<const Desc>> descs_;
};

// A sample that writes whatever record it was given, bypassing the checks
// of NewConstSample, so the gather's own tests can be reached.
class RawSample final : public Sample {
 public:
  RawSample(std::shared_ptr<const Desc> desc, MetricRecord record, Error write_err = {})
      : desc_(std::move(desc)), record_(std::move(record)), write_err_(std::move(write_err)) {}
  const Desc& desc() const override { return *desc_; }
  Error Write(MetricRecord* out) const override {
    if (write_err_) return write_err_;
    *out = record_;
    return {};
  }

 private:
  std::shared_ptr<const Desc> desc_;
  MetricRecord record_;
  Error write_err_;
};

inline std::unique_ptr<Sample> Gauge(const std::shared_ptr<const Desc>& desc, double v,
                                     std::vector<std::string> labels) {
  auto s = NewConstSample(desc, ValueType::kGauge, v, std::move(labels));
  if (!s.ok()) return nullptr;
  return std::move(s).value();
}

inline std::shared_ptr<const Desc> PathDesc(const std::string& name, const std::string& help) {
  return NewDesc(name, help, {"path"});
}

}  // namespace spacetally::prom::testing
