// The flag this module declares.
#pragma once

#include <string>

namespace spacetally::exporter {

// "--config": the configuration file, "/etc/kelvo-exporter/spacetally.yaml"
// by default.
const std::string& ConfigFileFlag();

}  // namespace spacetally::exporter
