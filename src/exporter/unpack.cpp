// Kept apart from the decoders, which stay free of logging and file access
// so they can be built on their own (the fuzzer does).
#include <fcntl.h>

#include "base/os.h"
#include "exporter/config_file.h"
#include "logger/logger.h"
#include "utils/files.h"

namespace spacetally::exporter {

Error Unpack(config::Settings& target, const std::string& path) {
  if (!utils::FileExists(path)) {
    logger::LogText(logger::Level::kError, path + " file not found");
    logger::Debugf("Use default config");
    return {};
  }
  Result<UniqueFd> fd = RealOs().Open(path, O_RDONLY | O_CLOEXEC, 0);
  if (!fd.ok()) {
    logger::LogText(logger::Level::kError, "Failed to open config file: " + fd.error().message());
    return fd.error();
  }
  Result<std::string> text = utils::ReadAll(fd->get(), path);
  if (!text.ok()) return text.error();
  return DecodeSettingsDocument(*text, target);
}

}  // namespace spacetally::exporter
