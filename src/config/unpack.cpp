// Kept apart from the decoders, which stay free of logging and file access
// so they can be built on their own (the fuzzer does).
#include "config/config_file.h"
#include "logger/logger.h"
#include "utils/files.h"

namespace spacetally::config {

ConfigFile ReadConfigFile(const std::string& path) {
  ConfigFile file;
  file.path = path;
  file.exists = utils::FileExists(path);
  file.text = ReadFile(path, kMaxReadBytes, RealOs(), &file.failed_step);
  return file;
}

Error Unpack(Settings& target, const ConfigFile& file) {
  if (!file.exists) {
    logger::LogText(logger::Level::kError, file.path + " file not found");
    logger::Debugf("Use default config");
    return {};
  }
  if (!file.text.ok()) {
    // Only a file that cannot be opened is logged here; a failed read is
    // reported by the caller alone.
    if (file.failed_step == ReadStep::kOpen) {
      logger::LogText(logger::Level::kError,
                      "Failed to open config file: " + file.text.error().message());
    }
    return file.text.error();
  }
  return DecodeSettingsDocument(*file.text, target);
}

Error Unpack(Settings& target, const std::string& path) {
  return Unpack(target, ReadConfigFile(path));
}

}  // namespace spacetally::config
