#include "config/config_file.h"
#include "config/flags.h"
#include "logger/logger.h"
#include "server/server.h"
#include "utils/files.h"

namespace spacetally::server {

spacetally::Error Server::loadConfig() {
  const std::string& path = config::ConfigFileFlag();
  Result<std::string> text = utils::ReadFile(path);
  if (!text.ok()) {
    logger::Errorf("Failed to read config file: {}", text.error().message());
    logger::Infof("Use default config");
    return {};
  }
  // Decoded over a copy: one bad value keeps every default.
  if (spacetally::Error err = config::DecodeConfig(*text, common_config)) {
    logger::Errorf("Failed to parse config file: {}", err.message());
    // The defaults serve plain HTTP to anyone: a file that asks for HTTPS or
    // basic auth must not fall back to them because another value is wrong.
    if (text->find("web_config_file") != std::string::npos) {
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

spacetally::Error Server::UnpackSettings() { return config::Unpack(exporter_config); }

}  // namespace spacetally::server
