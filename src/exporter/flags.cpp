#include "exporter/flags.h"

#include "flags/flags.h"

namespace spacetally::exporter {
namespace {

constexpr const char* kDefaultConfigFile = "/etc/kelvo-exporter/spacetally.yaml";

std::string& Value() {
  static std::string path = kDefaultConfigFile;
  return path;
}

// This module also gives the help flag its short form.
const flags::Declaration kDeclaration(flags::Order::kExporter, [](flags::Application& app) {
  app.HelpFlag().Short('h');
  app.AddFlag("config", "Configuration file").Short('c').Default(kDefaultConfigFile).Text(&Value());
});

}  // namespace

const std::string& ConfigFileFlag() { return Value(); }

}  // namespace spacetally::exporter
