// The exporter settings record.
#pragma once

#include <string>

namespace spacetally::config {

struct Settings {
  std::string ScrapeUri;  // "scrape_uri"
  bool Insecure = false;  // "insecure"
};

}  // namespace spacetally::config
