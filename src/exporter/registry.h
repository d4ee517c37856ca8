// `Metric` is a collector and `Registry` the program's list of collectors
// (the names the design gives them). The service's set-up adds the collector
// modules' collectors (metrics::RegisterCollectors), each already configured,
// and joins the whole list to its metrics registry as one collector.
#pragma once

#include <memory>
#include <vector>

#include "base/mutex.h"
#include "prom/registry.h"

namespace spacetally::exporter {

// A collector of the program: pushes zero or more samples onto the queue of
// the gather in progress. Collect may run for several gathers at once.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(prom::SampleSink& samples) = 0;
  // Announces the families Collect may push, so that the metrics registry
  // checks them against every other collector's when the list joins it.
  // The default announces none.
  virtual void Describe(std::vector<std::shared_ptr<const prom::Desc>>& /*out*/) const {}
};

// An ordered list of collectors that is itself a collector towards the
// metrics registry. It announces what its collectors announce, at the time
// it joins a metrics registry; when none announces anything the registry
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

  // Announces the descriptors of every collector of a snapshot, in order.
  void Describe(std::vector<std::shared_ptr<const prom::Desc>>& out) override;
  // Runs every collector of a snapshot in order on the calling thread, with
  // no lock held.
  void Collect(prom::SampleSink& samples) override;

 private:
  mutable SharedMutex mu_;
  std::vector<std::shared_ptr<Metric>> metrics_ GUARDED_BY(mu_);
};

std::shared_ptr<Registry> NewRegistry();

// Adds a collector to the program's list, which is created on first use.
void Register(std::shared_ptr<Metric> metric);

// Registers the program's list with the service's metrics registry as one
// collector. A refusal aborts the process with the registry's message.
void RegisterPrometheus(prom::Registry& registry);

}  // namespace spacetally::exporter
