#include "utils/uri.h"

#include <boost/url/parse.hpp>
#include <string>

#include "base/strings.h"

namespace spacetally::utils {

Error ValidateURI(std::string_view text) {
  auto invalid = [&](std::string_view reason) {
    return Error("invalid URI format: parse " + Quote(text) + ": " + std::string(reason));
  };
  // Checked before the grammar so the reason names the real problem rather
  // than a generic syntax error at that byte.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return invalid("invalid control character in URL");
  }
  if (text.empty()) return invalid("empty url");

  std::string scheme;
  const boost::core::string_view sv(text.data(), text.size());
  if (text[0] == '/') {
    auto origin = boost::urls::parse_origin_form(sv);
    if (!origin) return invalid("invalid URI for request");
  } else {
    auto uri = boost::urls::parse_uri(sv);
    if (!uri) return invalid("invalid URI for request");
    scheme = AsciiLower(std::string_view(uri->scheme().data(), uri->scheme().size()));
  }
  if (scheme == "http" || scheme == "https") return {};
  return Error("unsupported scheme: " + scheme);
}

}  // namespace spacetally::utils
