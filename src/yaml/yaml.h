// What both YAML files of the service (the configuration file and the web
// configuration) share: how a plain scalar resolves under YAML 1.1 (one table
// of boolean spellings for both), and the text of a parser error. Pure
// functions; safe from any thread. Nothing here throws.
#pragma once

#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/node/node.h>

#include <cstdint>

#include "base/error.h"

namespace spacetally::yaml {

// What a scalar resolves to under the YAML 1.1 rules for plain scalars.
struct Scalar {
  enum class Kind { kNull, kBool, kInt, kBigInt, kFloat, kText } kind = Kind::kText;
  bool b = false;
  int64_t i = 0;
  double f = 0;
};

// Resolves a scalar or null node. Quoted scalars and explicit strings are
// text whatever they hold; "y", "yes", "on", "true" and "n", "no", "off",
// "false" in their three capitalisations are booleans; integers take Go's
// prefixes (0x, 0o, 0b, 0) and "_" separators; an integer beyond int64 is
// kBigInt.
[[nodiscard]] Scalar Resolve(const YAML::Node& node);

// A parser error as operators read it: "yaml: line L, column C: <reason>",
// or "yaml: <reason>" without a position.
[[nodiscard]] Error ParserError(const YAML::Exception& e);

}  // namespace spacetally::yaml
