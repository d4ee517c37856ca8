/*
 * Reports the running binary's identity as label values on a constant gauge.
 */
#include "metrics/build_info.h"

#include <utility>

namespace spacetally::metrics {

std::shared_ptr<const prom::Desc> BuildInfoDesc() {
  return prom::NewDesc("spacetally_build_info",
                       "A metric with a constant '1' value labeled by version, revision and "
                       "compiler from which spacetally was built.",
                       {"version", "revision", "compiler"});
}

void PushBuildInfo(prom::SampleSink& samples) {
  // Label values pair with BuildInfoDesc()'s names by position, so both lists must keep the same
  // order.
  auto sample = prom::NewConstSample(BuildInfoDesc(), prom::ValueType::kGauge, 1,
                                     {kBuildVersion, kBuildRevision, kBuildCompiler});
  // On failure the sample is silently left out; nothing is logged or returned.
  if (sample.ok()) samples.Push(std::move(sample).value());
}

}  // namespace spacetally::metrics
