// Reading the configuration file (one YAML 1.1 document) into the service's
// records, by the rows of config.h.
//
// Decoding works on a copy and stores it only when every key decoded, so a
// single value of the wrong type leaves the whole target as it was. Keys the
// record does not name are ignored, but an unknown key inside the section
// "scan" (or inside one of its "deeper" rules) is reported as a warning; a
// key present with an empty or null value sets its field to the empty value
// ("log: ~" empties the four log settings, "scan: ~" leaves the section at
// its defaults). Pure functions of their input apart from ReadConfigFile's
// and Unpack's file access and logging; safe from any thread.
//
// The decoders are kept free of logging and file access (those live in
// unpack.cpp) so they can be built on their own, as the fuzzer does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "config/config.h"
#include "config/flags.h"

namespace spacetally::config {

// What one decoding of the common configuration found beside its error.
struct Findings {
  // Warnings to log, each with the line it is about ("unknown key
  // scan.share_inflite, line 12"), also when decoding failed.
  std::vector<std::string> warnings;
  // Everything that did decode, over the target's values, also when another
  // key failed: what the file asks for even when it cannot be used. After a
  // syntax error, the top-level keys read before it.
  Config decoded;
  // The paths of keys whose value was refused ("port", "scan.cache_for").
  std::vector<std::string> refused;
};

// Whether the file asks for HTTPS or basic auth, judged from what was
// decoded: it sets web_config_file, or gives it a value that does not
// decode. A comment that names the key asks for nothing.
[[nodiscard]] bool AsksForWebConfig(const Findings& findings);

// Decodes YAML text over `target`. Text without a document (empty, or only
// comments) changes nothing and succeeds. Errors read "yaml: ...".
// `findings`, when given, receives the warnings and the decoded values.
[[nodiscard]] Error DecodeConfig(std::string_view text, Config& target,
                                 Findings* findings = nullptr);
[[nodiscard]] Error DecodeSettings(std::string_view text, Settings& target);
// As DecodeSettings, but text without a document is the error "EOF".
[[nodiscard]] Error DecodeSettingsDocument(std::string_view text, Settings& target);

// The configuration file as the start reads it, once: whether it is there,
// and its text or why it could not be read.
struct ConfigFile {
  std::string path;
  bool exists = false;  // its status could be read (utils::FileExists)
  Result<std::string> text = Error("not read");
  ReadStep failed_step = ReadStep::kRead;  // when text is an error
};
ConfigFile ReadConfigFile(const std::string& path);

// Reads the exporter settings of a file read by ReadConfigFile into `target`:
// - no file there: logs "<path> file not found" (error) and "Use default
//   config" (debug) and succeeds with the target unchanged;
// - the file cannot be opened: logs "Failed to open config file: <error>"
//   (error) and returns the error;
// - no YAML document in the file: returns the error "EOF";
// - a decoding error is returned with the target unchanged.
[[nodiscard]] Error Unpack(Settings& target, const ConfigFile& file);
// The same for the file at `path`, read now.
[[nodiscard]] Error Unpack(Settings& target, const std::string& path = ConfigFileFlag());

}  // namespace spacetally::config
