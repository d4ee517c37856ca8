// Feeds arbitrary bytes to the configuration decoders: whatever the file
// holds, decoding must return (an error at worst) and never crash, hang or
// leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  spacetally::config::Config config = spacetally::config::DefaultConfig();
  (void)spacetally::config::DecodeConfig(text, config);
  spacetally::config::Settings settings;
  (void)spacetally::config::DecodeSettings(text, settings);
  return 0;
}
