// A ResponseWriter that keeps what a handler sent, for calling handlers
// directly without a socket.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/strings.h"
#include "http/http.h"

namespace spacetally::testing {

class ResponseRecorder final : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Error Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return {};
  }

  int status() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }
  bool wrote() const { return status_ != 0; }
  // The last value set for the field; read from the raw field list so the
  // check does not lean on the header class's own lookup.
  std::string Header(std::string_view name) const {
    std::string value;
    for (const auto& [k, v] : header_.fields()) {
      if (AsciiLower(k) == AsciiLower(name)) value = v;
    }
    return value;
  }

 private:
  http::Header header_;
  int status_ = 0;
  std::string body_;
};

inline http::Request MakeRequest(std::string method, std::string path, std::string query = "") {
  http::Request r;
  r.method = std::move(method);
  r.path = path;
  r.raw_query = query;
  r.target = query.empty() ? path : path + "?" + query;
  return r;
}

}  // namespace spacetally::testing
