#include "exporter/registry.h"

namespace spacetally::exporter {

void RegisterPrometheus(prom::Registry&) {}

}  // namespace spacetally::exporter
