// The landing page of "/" and the icon of "/favicon.ico".
//
// Both are built once during set-up and only read afterwards; their handlers
// may run on any number of connection threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/http.h"

namespace spacetally::server {

struct LandingPageLinks {
  std::string address;
  std::string text;
};

// What the page template is filled from.
struct LandingPageConfig {
  std::string css;
  std::string name;
  std::vector<LandingPageLinks> links;
  std::string version;
};

// Holds the rendered page; serves it for "/" and answers 404 for every other
// path (the route "/" catches every path no other route takes). Immutable
// after construction.
class LandingPageHandler final {
 public:
  explicit LandingPageHandler(std::string page) : landing_page_(std::move(page)) {}
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) const;
  const std::string& page() const { return landing_page_; }

 private:
  std::string landing_page_;
};

// Renders the page once. An empty style sheet selects the default one. Values
// go into the page as they are, without HTML escaping: they come from the
// program and its operator's configuration, and a metrics path must stand in
// the link exactly as configured.
[[nodiscard]] Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                                        std::vector<LandingPageLinks> links,
                                                        std::string version);

// The default style sheet (landing_style.cpp).
std::string_view DefaultLandingStyle();

// Fills a template in which "{{.Field}}" stands for a field of the config and
// "{{range .Links}} ... {{end}}" repeats its body once per link, with
// "{{.Address}}" and "{{.Text}}" standing for the link's fields. An unknown
// field, an unclosed action or an unbalanced range is an error naming the
// template.
[[nodiscard]] Result<std::string> RenderLandingTemplate(std::string_view name,
                                                        std::string_view text,
                                                        const LandingPageConfig& config);

// The built-in icon: one 32 x 32 image at 32 bits per pixel with a 1-bit
// mask, 4,286 bytes (favicon.cpp). Immutable after construction.
class favicon final {  // NOLINT(readability-identifier-naming)
 public:
  favicon();
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) const;
  const std::string& bytes() const { return body_; }

 private:
  std::string body_;
};

}  // namespace spacetally::server
