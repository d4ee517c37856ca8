/*
 * Keeps the values of three command-line flags in one process-wide record, which parsing fills
 * through the pointers handed over in DeclareFlags. CheckFlags runs after parsing and may still
 * replace the scrape URI, so code that uses it should read it after that.
 */
#include "config/flags.h"

#include "logger/logger.h"
#include "utils/uri.h"

namespace spacetally::config {
namespace {

constexpr const char* kDefaultConfigFile = "/etc/kelvo-exporter/spacetally.yaml";

struct Values {
  std::string scrape_uri;
  bool insecure = false;
  // Also passed as the flag's default; set here, it holds for a read before parsing too.
  std::string config_file = kDefaultConfigFile;
};

Values values;

}  // namespace

void DeclareFlags(flags::Application& app) {
  app.AddFlag("scrape_uri", "Scrape URI").Short('s').Text(&values.scrape_uri);
  app.AddFlag("insecure", "Ignore server certificate if using https, Default: false.")
      .Switch(&values.insecure);
  app.AddFlag("config", "Configuration file")
      .Short('c')
      .Default(kDefaultConfigFile)
      .Text(&values.config_file);
}

const std::string& ScrapeUriFlag() { return values.scrape_uri; }
bool InsecureFlag() { return values.insecure; }
const std::string& ConfigFileFlag() { return values.config_file; }

void CheckFlags() {
  // An empty URI skips validation and so logs no warning.
  if (!values.scrape_uri.empty()) {
    if (Error err = utils::ValidateURI(values.scrape_uri)) {
      logger::LogText(logger::Level::kWarning, "Invalid scrape uri: " + err.message());
      logger::LogText(logger::Level::kWarning, "Use default scrape uri: " + kDefaultScrapeUri);
      values.scrape_uri = kDefaultScrapeUri;
    }
  }
  if (values.insecure)
    logger::Warnf("Insecure mode enabled, this is not recommended for production use.");
}

}  // namespace spacetally::config
