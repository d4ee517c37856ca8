#include "http/http.h"

namespace spacetally::http {
namespace {

bool NameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string Header::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (NameEquals(n, name)) return v;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (NameEquals(n, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const auto& field : fields_) {
    if (NameEquals(field.first, name)) return true;
  }
  return false;
}

void Header::Set(std::string_view name, std::string_view value) {
  // The field keeps the place of its first occurrence, so replacing a value
  // does not reorder what goes on the wire.
  auto first = fields_.end();
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (!NameEquals(it->first, name)) {
      ++it;
    } else if (first == fields_.end()) {
      it->second.assign(value);
      first = it++;
    } else {
      it = fields_.erase(it);
    }
  }
  if (first == fields_.end()) fields_.emplace_back(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(name, value);
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return NameEquals(field.first, name); });
}

void ReplyError(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.header();
  // A body from an earlier, aborted attempt must not be described by stale
  // length or encoding fields.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, const Request&) { ReplyError(w, "404 page not found", 404); }

}  // namespace spacetally::http
