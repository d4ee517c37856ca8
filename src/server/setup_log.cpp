#include "logger/bytesize.h"
#include "logger/file_rotator.h"
#include "logger/logger.h"
#include "server/server.h"

namespace spacetally::server {

spacetally::Error Server::setupLog() {
  const config::LogConfig& cfg = common_config.logging;
  Result<int64_t> max_size = logger::ParseLogSize(cfg.max_size);
  if (!max_size.ok()) {
    // Still the start-up log: the operator sees this on the console.
    logger::Errorf("Parsing log size failed: {}", max_size.error().message());
    return max_size.error();
  }
  // The rotator is the logger's output until the process ends; the file is
  // never closed explicitly, so it is deliberately never freed.
  logger::FileRotator* rotator =
      logger::NewFileRotator(cfg.log_path, *max_size, cfg.max_age).release();
  logger::Init(rotator, cfg.level);
  return {};
}

}  // namespace spacetally::server
