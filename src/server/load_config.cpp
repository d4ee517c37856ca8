#include "config/config_file.h"
#include "config/flags.h"
#include "logger/logger.h"
#include "server/server.h"

namespace spacetally::server {
spacetally::Error Server::loadConfig() {
  // Read once: UnpackSettings takes the exporter settings from the same text.
  config_file_ = config::ReadConfigFile(config::ConfigFileFlag());
  const std::string& path = config_file_.path;
  if (!config_file_.text.ok()) {
    logger::Errorf("Failed to read config file: {}", config_file_.text.error().message());
    logger::Infof("Use default config");
    return {};
  }
  // Decoded over a copy: one bad value keeps every default.
  config::Findings findings;
  spacetally::Error err = config::DecodeConfig(*config_file_.text, common_config, &findings);
  for (const std::string& warning : findings.warnings) {
    logger::LogText(logger::Level::kWarning, warning);
  }
  if (err) {
    logger::Errorf("Failed to parse config file: {}", err.message());
    // The defaults serve plain HTTP to anyone: a file that asks for HTTPS or
    // basic auth must not fall back to them because another value is wrong.
    if (config::AsksForWebConfig(findings)) {
      return spacetally::Error(
          "the configuration file " + path +
          " names a web configuration file but cannot be decoded: " + err.message());
    }
    logger::Infof("Use default config");
    return {};
  }
  logger::Infof("Loaded config file from: {}", path);
  logger::Infof("CommonConfig file loaded");
  return {};
}

spacetally::Error Server::UnpackSettings() { return config::Unpack(exporter_config, config_file_); }

}  // namespace spacetally::server
