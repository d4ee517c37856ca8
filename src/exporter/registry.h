// The program's list of collectors. The service's set-up adds the collector
// modules' collectors (metrics::RegisterCollectors) and joins the whole list
// to its metrics registry as one collector.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "config/config.h"
#include "prom/registry.h"

namespace spacetally::exporter {

// A collector of the program: pushes zero or more samples onto the queue of
// the gather in progress. Collect may run for several gathers at once.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(prom::SampleSink& samples) = 0;
  // Takes the "scan" section during set-up, before the first scrape.
  // `rate_limited` reads the count of scrapes the rate limit refused (may be
  // empty). Collectors that do not scan ignore it.
  virtual void ConfigureScans(const config::ScanConfig& /*scan*/,
                              std::function<uint64_t()> /*rate_limited*/) {}
  // Readies the next Collect for `scrape` without holding the calling
  // thread, then calls `ready` once (on any thread, maybe before returning)
  // with true when Collect will answer without long work, false when it
  // will do that work itself (a scan). By default: ready(false) at once.
  virtual void Prepare(const std::shared_ptr<prom::ScrapeContext>& /*scrape*/,
                       std::function<void(bool)> ready) {
    ready(false);
  }
};

// An ordered list of collectors that is itself a collector towards the
// metrics registry. It announces no descriptors, so the metrics registry
// accepts it unchecked and tests its samples only when gathering.
// Thread-safe; collectors are shared with whoever registered them.
class Registry final : public prom::Collector {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Appends; no test for duplicates.
  void Register(std::shared_ptr<Metric> metric);
  // A snapshot in order of registration; later registrations never change it.
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;

  // Announces nothing.
  void Describe(std::vector<std::shared_ptr<const prom::Desc>>& out) override;
  // Runs every collector of a snapshot in order on the calling thread, with
  // no lock held.
  void Collect(prom::SampleSink& samples) override;
  // Prepares every collector (see Metric::Prepare); `ready` gets true when
  // every one of them will answer without long work.
  void Prepare(const std::shared_ptr<prom::ScrapeContext>& scrape, std::function<void(bool)> ready);

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Metric>> metrics_;  // guarded by mu_
};

std::shared_ptr<Registry> NewRegistry();

// Adds a collector to the program's list, which is created on first use.
void Register(std::shared_ptr<Metric> metric);

// Prepares the collectors of the program's list for a scrape (see
// Registry::Prepare).
void Prepare(const std::shared_ptr<prom::ScrapeContext>& scrape, std::function<void(bool)> ready);

// Hands the "scan" section to every collector of the program's list.
void ConfigureScans(const config::ScanConfig& scan, std::function<uint64_t()> rate_limited);

// Registers the program's list with the service's metrics registry as one
// collector. A refusal aborts the process with the registry's message.
void RegisterPrometheus(prom::Registry& registry);

}  // namespace spacetally::exporter
