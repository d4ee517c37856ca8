// The exporter settings record.
#pragma once

#include <string>

namespace spacetally::config {

struct Settings {
  std::string scrape_uri;  // "scrape_uri"
  bool insecure = false;  // "insecure"
};

}  // namespace spacetally::config
