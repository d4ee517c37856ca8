#include <string>

#include "base/strings.h"
#include "logger/logger.h"
#include "server/server.h"

namespace spacetally::server {

void Server::healthzHandler(http::ResponseWriter& w, const http::Request& r) {
  std::string message = name + " is running normally.";
  w.header().Set("Content-Type", "application/json");
  // The document is complete in memory before the status goes out, so an
  // encoding failure could still be answered with 500. Encoding two strings
  // cannot fail here; the branch stays for the contract.
  std::string body;
  body.reserve(message.size() + 32);
  body.append("{\"status\":")
      .append(JsonQuote("ok"))
      .append(",\"message\":")
      .append(JsonQuote(message))
      .append("}\n");
  w.WriteHeader(200);
  if (spacetally::Error err = w.Write(body)) {
    logger::Field fields[] = {{"method", r.method}, {"path", r.path}, {"error", err}};
    logger::ErrorWithFields(fields, "Failed to write healthz response to client");
  }
}

}  // namespace spacetally::server
