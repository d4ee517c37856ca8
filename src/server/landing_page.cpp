// PLACEHOLDER until the landing page issue lands.
#include "server/landing_page.h"

namespace spacetally::server {

void LandingPageHandler::ServeHTTP(http::ResponseWriter& w, const http::Request& r) const {
  if (r.path != "/") {
    http::NotFound(w, r);
    return;
  }
  w.header().Set("Content-Type", "text/html; charset=UTF-8");
  (void)w.Write(landingPage);
}

Result<LandingPageHandler> NewLandingPage(std::string, std::string name, std::vector<LandingPageLinks>,
                                          std::string) {
  return LandingPageHandler("<!DOCTYPE html><title>" + name + "</title>");
}

favicon::favicon() = default;

void favicon::ServeHTTP(http::ResponseWriter& w, const http::Request&) const {
  w.header().Set("Content-Type", "image/x-icon");
  (void)w.Write(body);
}

}  // namespace spacetally::server
