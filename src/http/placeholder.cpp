// PLACEHOLDER until the HTTP layer lands.
#include "http/http.h"

namespace spacetally::http {

// Lookups answer as for an absent field, whatever Set and Add have put in fields_.
std::string Header::Get(std::string_view) const { return {}; }
std::vector<std::string> Header::Values(std::string_view) const { return {}; }
bool Header::Has(std::string_view) const { return false; }
void Header::Set(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }
void Header::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }
void Header::Del(std::string_view) {}
void ReplyError(ResponseWriter&, std::string_view, int) {}
void NotFound(ResponseWriter&, const Request&) {}
Error ServeMux::Handle(std::string, Handler) { return {}; }
void ServeMux::ServeHTTP(ResponseWriter&, const Request&) const {}
std::string CleanPath(std::string_view p) { return std::string(p); }
// Complete here, ahead of the destructor: a std::unique_ptr to Impl would need the full type where
// it is destroyed.
struct Server::Impl {};
Server::Server(std::string, Handler) {}
Server::~Server() = default;
// Returns at once instead of blocking, and IsServerClosed answers false for this error, so a
// caller that tests for an orderly stop sees a failure.
Error Server::ListenAndServe() { return Error("not built yet"); }
Error Server::Shutdown(std::chrono::steady_clock::time_point) { return {}; }
bool Server::IsServerClosed(const Error&) { return false; }
bool Server::IsDeadlineExceeded(const Error&) { return false; }

}  // namespace spacetally::http
