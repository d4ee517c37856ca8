#include "server/landing_page.h"

#include <utility>

#include "base/strings.h"

namespace spacetally::server {
namespace {

// The page. It begins with a line break, and the whitespace between elements
// is only there for whoever reads the source.
constexpr std::string_view kLandingTemplate = R"(
<!DOCTYPE html>
<html>
<head>
	<meta charset="UTF-8">
	<meta name="viewport" content="width=device-width, initial-scale=1.0">
	<link rel="icon" type="image/x-icon" href="/favicon.ico">
	<title>{{.Name}}</title>
	<style>
{{.CSS}}
	</style>
</head>
<body>
	<h1>{{.Name}}</h1>
	<ul>
	{{range .Links}}
		<li><a href="{{.Address}}">{{.Text}}</a></li>
	{{end}}
	</ul>
	<p class="version">Version: {{.Version}}</p>
</body>
</html>
)";

struct Node {
  enum Kind { kText, kField, kRange } kind;
  std::string text;        // the text, or the field name without its dot
  std::vector<Node> body;  // of a range
};

Error TemplateError(std::string_view name, std::string_view what) {
  return Error("template: " + std::string(name) + ": " + std::string(what));
}

// "{{.Field}}" -> "Field"; anything else is not a field reference.
bool FieldName(std::string_view action, std::string* field) {
  if (action.size() < 2 || action[0] != '.') return false;
  for (char c : action.substr(1)) {
    bool word = IsAsciiLetter(c) || IsDigit(c) || c == '_';
    if (!word) return false;
  }
  *field = std::string(action.substr(1));
  return true;
}

Result<std::vector<Node>> Parse(std::string_view name, std::string_view text) {
  std::vector<Node> root;
  // The innermost open range last; pointers stay valid because a node's body
  // is only appended to while it is the innermost one.
  std::vector<std::vector<Node>*> open{&root};
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find("{{", pos);
    if (start == std::string_view::npos) start = text.size();
    if (start > pos)
      open.back()->push_back({Node::kText, std::string(text.substr(pos, start - pos)), {}});
    if (start == text.size()) break;
    size_t end = text.find("}}", start + 2);
    if (end == std::string_view::npos) return TemplateError(name, "unclosed action");
    std::string_view action = Trim(text.substr(start + 2, end - start - 2));
    pos = end + 2;
    std::string field;
    if (action == "end") {
      if (open.size() == 1) return TemplateError(name, "unexpected {{end}}");
      open.pop_back();
    } else if (action.starts_with("range ") && FieldName(Trim(action.substr(6)), &field)) {
      open.back()->push_back({Node::kRange, field, {}});
      open.push_back(&open.back()->back().body);
    } else if (FieldName(action, &field)) {
      open.back()->push_back({Node::kField, field, {}});
    } else {
      return TemplateError(name, "unknown action " + Quote(action));
    }
  }
  if (open.size() != 1) return TemplateError(name, "unexpected EOF: {{range}} without {{end}}");
  return root;
}

// The text a field names: a link's fields inside a range, the page's fields
// outside one. Null for a name the data does not have at that level, which
// the caller reports rather than rendering an empty value.
const std::string* FieldValue(const std::string& field, const LandingPageConfig& config,
                              const LandingPageLinks* link) {
  if (link != nullptr) {
    if (field == "Address") return &link->address;
    if (field == "Text") return &link->text;
    return nullptr;
  }
  if (field == "CSS") return &config.css;
  if (field == "Name") return &config.name;
  if (field == "Version") return &config.version;
  return nullptr;
}

Error Execute(std::string_view name, const std::vector<Node>& nodes,
              const LandingPageConfig& config, const LandingPageLinks* link, std::string& out);

// The data has one list, the page's links, and a link holds no list: any
// other range, or one opened inside a link, cannot be rendered.
Error ExecuteRange(std::string_view name, const Node& range, const LandingPageConfig& config,
                   const LandingPageLinks* link, std::string& out) {
  if (link != nullptr || range.text != "Links") {
    return TemplateError(name, "range can't iterate over field " + range.text);
  }
  for (const LandingPageLinks& l : config.links) {
    if (Error err = Execute(name, range.body, config, &l, out)) return err;
  }
  return {};
}

// Executes nodes with the config as the data, or one link inside a range.
Error Execute(std::string_view name, const std::vector<Node>& nodes,
              const LandingPageConfig& config, const LandingPageLinks* link, std::string& out) {
  for (const Node& n : nodes) {
    switch (n.kind) {
      case Node::kText:
        out += n.text;
        break;
      case Node::kField: {
        const std::string* value = FieldValue(n.text, config, link);
        if (value == nullptr) return TemplateError(name, "can't evaluate field " + n.text);
        out += *value;
        break;
      }
      case Node::kRange:
        if (Error err = ExecuteRange(name, n, config, link, out)) return err;
        break;
    }
  }
  return {};
}

}  // namespace

Result<std::string> RenderLandingTemplate(std::string_view name, std::string_view text,
                                          const LandingPageConfig& config) {
  auto nodes = Parse(name, text);
  if (!nodes.ok()) return nodes.error();
  std::string out;
  if (Error err = Execute(name, *nodes, config, nullptr, out)) return err;
  return out;
}

Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                          std::vector<LandingPageLinks> links,
                                          std::string version) {
  LandingPageConfig config{std::move(css), std::move(name), std::move(links), std::move(version)};
  if (config.css.empty()) config.css = std::string(DefaultLandingStyle());
  auto page = RenderLandingTemplate("landingPage", kLandingTemplate, config);
  if (!page.ok()) return page.error();
  return LandingPageHandler(std::move(page).value());
}

void LandingPageHandler::ServeHTTP(http::ResponseWriter& w, const http::Request& r) const {
  // Only the path counts: "/?x=1" gets the page too.
  if (r.path != "/") {
    http::NotFound(w, r);
    return;
  }
  w.header().Set("Content-Type", "text/html; charset=UTF-8");
  (void)w.Write(landing_page_);  // a client that went away needs no answer
}

}  // namespace spacetally::server
