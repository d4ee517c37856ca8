// The landing page of "/" and the icon of "/favicon.ico".
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "http/http.h"

namespace spacetally::server {

struct LandingPageLinks {
  std::string Address;
  std::string Text;
};

struct LandingPageConfig {
  std::string CSS;
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

// Holds the page rendered once at set-up; serves it for "/" and answers 404
// for every other path. Immutable after construction; any number of threads.
class LandingPageHandler final {
 public:
  explicit LandingPageHandler(std::string page) : landingPage(std::move(page)) {}
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) const;
  const std::string& page() const { return landingPage; }

 private:
  std::string landingPage;
};

// Renders the page; an empty style sheet selects the default one. Values go
// into the page unescaped.
Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                          std::vector<LandingPageLinks> links, std::string version);

// The built-in 32 x 32 icon.
class favicon final {
 public:
  favicon();
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) const;
  const std::string& bytes() const { return body; }

 private:
  std::string body;
};

}  // namespace spacetally::server
