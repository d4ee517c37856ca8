// What the running binary is: the family spacetally_build_info, in the
// manner of Prometheus' own "<program>_build_info".
#pragma once

#include <memory>

#include "prom/registry.h"

namespace spacetally::metrics {

// Set by the build (cmake/build_info.cmake): the release version, the git
// commit the binary was built from ("unknown" outside a git checkout) and
// the compiler with its version.
extern const char kBuildVersion[];
extern const char kBuildRevision[];
extern const char kBuildCompiler[];

// The family spacetally_build_info{version, revision, compiler}.
std::shared_ptr<const prom::Desc> BuildInfoDesc();

// Pushes spacetally_build_info{version, revision, compiler} with the value 1.
void PushBuildInfo(prom::SampleSink& samples);

}  // namespace spacetally::metrics
