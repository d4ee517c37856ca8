// The flags this module declares.
#pragma once

#include <string>

namespace spacetally::config {

// "--scrape_uri": empty by default; replaced by "" when it fails validation.
const std::string& ScrapeUriFlag();
// "--insecure".
bool InsecureFlag();

}  // namespace spacetally::config
