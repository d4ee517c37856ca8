// Reading the configuration file (one YAML 1.1 document) into the service's
// records by their keys.
//
// Decoding works on a copy and stores it only when every key decoded, so a
// single value of the wrong type leaves the whole target as it was. Keys the
// record does not name are ignored; a key present with an empty or null value
// sets its field to the empty value. Pure functions of their input apart from
// Unpack's file access and logging; safe from any thread.
//
// The decoders are kept free of logging and file access (Unpack lives in
// unpack.cpp) so they can be built on their own, as the fuzzer does.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "config/flags.h"

namespace spacetally::config {

// Decodes YAML text over `target`. Text without a document (empty, or only
// comments) changes nothing and succeeds. Errors read "yaml: ...".
[[nodiscard]] Error DecodeConfig(std::string_view text, Config& target);
[[nodiscard]] Error DecodeSettings(std::string_view text, Settings& target);
// As DecodeSettings, but text without a document is the error "EOF".
[[nodiscard]] Error DecodeSettingsDocument(std::string_view text, Settings& target);

// Reads the configuration file at `path` into `target`:
// - no file there: logs "<path> file not found" (error) and "Use default
//   config" (debug) and succeeds with the target unchanged;
// - the file cannot be opened: logs "Failed to open config file: <error>"
//   (error) and returns the error;
// - no YAML document in the file: returns the error "EOF";
// - a decoding error is returned with the target unchanged.
[[nodiscard]] Error Unpack(Settings& target, const std::string& path = ConfigFileFlag());

}  // namespace spacetally::config
