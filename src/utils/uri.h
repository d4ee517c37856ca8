// The rule for a scrape URI.
#pragma once

#include <string_view>

#include "base/error.h"

namespace spacetally::utils {

// Empty when `text` is an acceptable scrape URI: the target of an HTTP
// request (an absolute URI with a scheme, or an absolute path beginning with
// "/", per RFC 3986) whose scheme, compared in lower case, is http or https.
// Otherwise "invalid URI format: parse "<text>": <reason>" for text that is
// neither form or holds control characters, or "unsupported scheme: <scheme>"
// (empty for a bare path). Pure; safe from any thread.
[[nodiscard]] Error ValidateURI(std::string_view text);

}  // namespace spacetally::utils
