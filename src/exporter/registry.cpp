/*
 * Keeps a list of metrics and fans preparation, collection and scan settings out to them. The free
 * functions work on one process-wide registry, which RegisterPrometheus hands to the Prometheus
 * side. The lock guards only the list; metrics are called on a copy of it.
 */
#include "exporter/registry.h"

#include <atomic>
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
  std::unique_lock lk(mu_);
  metrics_.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  std::shared_lock lk(mu_);
  // The copy shares ownership, so metrics can run without the lock; one registered meanwhile waits
  // for the next pass.
  return metrics_;
}

void Registry::Describe(std::vector<std::shared_ptr<const prom::Desc>>&) {}

void Registry::Collect(prom::SampleSink& samples) {
  for (const std::shared_ptr<Metric>& m : GetMetrics()) m->Collect(samples);
}

void Registry::Prepare(const std::shared_ptr<prom::ScrapeContext>& scrape,
                       std::function<void(bool)> ready) {
  struct Pending {
    std::atomic<size_t> left;
    std::atomic<bool> quick{true};
    std::function<void(bool)> ready;
  };
  std::vector<std::shared_ptr<Metric>> metrics = GetMetrics();
  if (metrics.empty()) return ready(true);
  auto pending = std::make_shared<Pending>();
  // Set to the full count before the loop, as callbacks may arrive while it still runs.
  pending->left = metrics.size();
  pending->ready = std::move(ready);
  for (const std::shared_ptr<Metric>& m : metrics) {
    m->Prepare(scrape, [pending](bool quick) {
      if (!quick) pending->quick = false;
      // With three metrics fetch_sub returns 3, 2, then 1, and the callback that gets 1 reports.
      // Storing quick first lets it see a false from the others. A metric that never calls back
      // keeps ready from being called.
      if (pending->left.fetch_sub(1) == 1) pending->ready(pending->quick.load());
    });
  }
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

void Register(std::shared_ptr<Metric> metric) { defaultRegistry()->Register(std::move(metric)); }

void Prepare(const std::shared_ptr<prom::ScrapeContext>& scrape, std::function<void(bool)> ready) {
  defaultRegistry()->Prepare(scrape, std::move(ready));
}

// Reaches only metrics registered before the call.
void ConfigureScans(const config::ScanConfig& scan, std::function<uint64_t()> rate_limited) {
  for (const std::shared_ptr<Metric>& m : defaultRegistry()->GetMetrics()) {
    m->ConfigureScans(scan, rate_limited);
  }
}

void RegisterPrometheus(prom::Registry& registry) {
  if (Error err = registry.Register(defaultRegistry())) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    std::abort();
  }
}

}  // namespace spacetally::exporter
