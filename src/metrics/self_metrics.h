// Families about the exporter itself, by the Prometheus naming conventions:
// how the answer served was made, what scans cost, and the standard process
// families read from /proc.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "metrics/scans.h"
#include "prom/registry.h"
#include "watch/watcher.h"

namespace spacetally::metrics {

// Pushes the exporter's own families for an answer served from `answer`
// at `now`.
void PushSelfMetrics(prom::SampleSink& samples, const ScanResult& answer, const ScanCounts& counts,
                     uint64_t rate_limited, Clock::time_point now);

// Announces every family PushSelfMetrics may push (PushProcessMetrics's
// included).
void DescribeSelfMetrics(std::vector<std::shared_ptr<const prom::Desc>>& out);

// The families of watch mode, and their announcement.
void PushWatchMetrics(prom::SampleSink& samples, const watch::WatchStats& stats);
void DescribeWatchMetrics(std::vector<std::shared_ptr<const prom::Desc>>& out);

// process_cpu_seconds_total, process_resident_memory_bytes, process_open_fds,
// process_max_fds and process_start_time_seconds of this process; a family
// whose /proc file cannot be read is left out.
void PushProcessMetrics(prom::SampleSink& samples);

}  // namespace spacetally::metrics
