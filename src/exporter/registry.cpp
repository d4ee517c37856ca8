#include "exporter/registry.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace spacetally::exporter {
namespace {

// Created on first use. Never destroyed, so a scrape still running while the
// process exits cannot meet a dead list.
const std::shared_ptr<Registry>& defaultRegistry() {
  static const auto* registry = new std::shared_ptr<Registry>(NewRegistry());
  return *registry;
}

}  // namespace

void Registry::Register(std::shared_ptr<Metric> metric) {
  WriterLock lk(mu_);
  metrics_.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  ReaderLock lk(mu_);
  return metrics_;
}

void Registry::Describe(std::vector<std::shared_ptr<const prom::Desc>>& out) {
  for (const std::shared_ptr<Metric>& m : GetMetrics()) m->Describe(out);
}

void Registry::Collect(prom::SampleSink& samples) {
  for (const std::shared_ptr<Metric>& m : GetMetrics()) m->Collect(samples);
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

void Register(std::shared_ptr<Metric> metric) { defaultRegistry()->Register(std::move(metric)); }

void RegisterPrometheus(prom::Registry& registry) {
  if (Error err = registry.Register(defaultRegistry())) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    std::abort();
  }
}

}  // namespace spacetally::exporter
