// Kept apart from the decoders, which stay free of logging and file access
// so they can be built on their own (the fuzzer does).
#include "base/files.h"
#include "config/config_file.h"
#include "logger/logger.h"
#include "utils/files.h"

namespace spacetally::config {

Error Unpack(Settings& target, const std::string& path) {
  if (!utils::FileExists(path)) {
    logger::LogText(logger::Level::kError, path + " file not found");
    logger::Debugf("Use default config");
    return {};
  }
  ReadStep failed = ReadStep::kRead;
  Result<std::string> text = ReadFile(path, kMaxReadBytes, RealOs(), &failed);
  if (!text.ok()) {
    // Only a file that cannot be opened is logged here; a failed read is
    // reported by the caller alone.
    if (failed == ReadStep::kOpen) {
      logger::LogText(logger::Level::kError,
                      "Failed to open config file: " + text.error().message());
    }
    return text.error();
  }
  return DecodeSettingsDocument(*text, target);
}

}  // namespace spacetally::config
