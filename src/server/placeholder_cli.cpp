// PLACEHOLDER set-up steps and flag values until the command-line and
// configuration code lands: the service runs on built-in defaults.
#include "config/flags.h"
#include "exporter/flags.h"
#include "server/flags.h"
#include "server/server.h"

namespace spacetally {

namespace config {
const std::string& ScrapeUriFlag() {
  static const std::string kEmpty;
  return kEmpty;
}
bool InsecureFlag() { return false; }
}  // namespace config

namespace exporter {
const std::string& ConfigFileFlag() {
  static const std::string kPath = "/etc/kelvo-exporter/spacetally.yaml";
  return kPath;
}
}  // namespace exporter

namespace server {
const RateLimitFlags& RateLimitFlagValues() {
  static const RateLimitFlags kFlags;
  return kFlags;
}

void Server::parse() {}
spacetally::Error Server::loadConfig() { return {}; }
spacetally::Error Server::unpackSettings() { return {}; }
}  // namespace server

}  // namespace spacetally
