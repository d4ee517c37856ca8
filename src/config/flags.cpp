#include "config/flags.h"

#include "flags/flags.h"
#include "logger/logger.h"
#include "utils/uri.h"

namespace spacetally::config {
namespace {

struct Values {
  std::string scrape_uri;
  bool insecure = false;
};

// A function-local static, so the values exist before any initialiser that
// might read them.
Values& V() {
  static Values v;
  return v;
}

const flags::Declaration kDeclaration(flags::Order::kConfig, [](flags::Application& app) {
  app.AddFlag("scrape_uri", "Scrape URI").Short('s').Text(&V().scrape_uri);
  app.AddFlag("insecure", "Ignore server certificate if using https, Default: false.")
      .Switch(&V().insecure);
});

}  // namespace

const std::string& ScrapeUriFlag() { return V().scrape_uri; }
bool InsecureFlag() { return V().insecure; }

void CheckFlags() {
  if (!V().scrape_uri.empty()) {
    if (Error err = utils::ValidateURI(V().scrape_uri)) {
      logger::LogText(logger::Level::kWarning, "Invalid scrape uri: " + err.message());
      logger::LogText(logger::Level::kWarning, "Use default scrape uri: " + kDefaultScrapeUri);
      V().scrape_uri = kDefaultScrapeUri;
    }
  }
  if (V().insecure)
    logger::Warnf("Insecure mode enabled, this is not recommended for production use.");
}

}  // namespace spacetally::config
