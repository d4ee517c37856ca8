// PLACEHOLDER contract of the program's collector list; the metrics library
// issue replaces the inside. The service frame uses RegisterPrometheus.
#pragma once

#include "prom/registry.h"

namespace spacetally::exporter {

// Registers the program's collector list with the service's metrics registry
// as one collector. A refusal stops the process with the registry's message.
void RegisterPrometheus(prom::Registry& registry);

}  // namespace spacetally::exporter
