// The flags of the configuration: the scrape URI, the insecure switch and the
// configuration file, and the checks run on them after parsing.
//
// The values are process-wide: written while the command line is parsed and
// by CheckFlags (set-up, main thread), read-only afterwards.
#pragma once

#include <string>

#include "flags/flags.h"

namespace spacetally::config {

// Declares "--scrape_uri", "--insecure" and "--config", in that order.
void DeclareFlags(flags::Application& app);

// "--scrape_uri": empty by default; replaced by "" when it fails validation.
const std::string& ScrapeUriFlag();
// "--insecure".
bool InsecureFlag();
// "--config": the configuration file, "/etc/kelvo-exporter/spacetally.yaml"
// by default.
const std::string& ConfigFileFlag();

// The scrape URI that a rejected "--scrape_uri" falls back to.
inline const std::string kDefaultScrapeUri;

// Runs after parsing: a "--scrape_uri" that ValidateURI rejects is logged
// (warning) and replaced by kDefaultScrapeUri; "--insecure" logs a warning.
void CheckFlags();

}  // namespace spacetally::config
