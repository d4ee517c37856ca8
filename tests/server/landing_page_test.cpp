/*
 * Checks the landing page, its template renderer and the icon in memory, with no running service.
 * Requests from MakeRequest go straight to a handler, which writes into a ResponseRecorder, and
 * the tests compare the recorded status, headers and body. For the page, MustPage builds a handler
 * with two fixed links and Between cuts out the text of single elements. The template test calls
 * RenderLandingTemplate directly with short texts, covering both output and error messages. The
 * icon is decoded byte by byte through U16 and U32, first its headers, then each pixel against the
 * mask.
 */
#include "server/landing_page.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "response_recorder.h"

namespace spacetally::server {
namespace {

using testing::MakeRequest;
using testing::ResponseRecorder;

// Every text between `open` and `close`, in order.
std::vector<std::string> Between(const std::string& s, const std::string& open,
                                 const std::string& close) {
  std::vector<std::string> out;
  // For "<li>a</li><li>b</li>" this yields "a" and "b". An opening text with no closing one after
  // it ends the search and adds nothing.
  for (size_t p = s.find(open); p != std::string::npos; p = s.find(open, p + 1)) {
    size_t start = p + open.size(), end = s.find(close, start);
    if (end == std::string::npos) break;
    out.push_back(s.substr(start, end - start));
  }
  return out;
}

// A failed build is recorded as a test failure, and an empty-string handler is returned in place
// of the missing value, so the calling test can carry on.
LandingPageHandler MustPage(const std::string& css, const std::string& metrics_path) {
  auto page = NewLandingPage(css, "spacetally",
                             {{metrics_path, "Metrics"}, {"/healthz", "Health Check"}}, "1.0.0");
  EXPECT_TRUE(page.ok()) << page.error().message();
  return page.ok() ? std::move(page).value() : LandingPageHandler("");
}

TEST(LandingPageTest, ServesTheSameRenderedPageForSlashOnly) {
  LandingPageHandler h = MustPage("", "/metrics");
  ResponseRecorder first, second, with_query;
  // Method and query differ between the three requests while the path stays "/", so all three must
  // get the same answer.
  h.ServeHTTP(first, MakeRequest("GET", "/"));
  h.ServeHTTP(second, MakeRequest("POST", "/"));
  h.ServeHTTP(with_query, MakeRequest("GET", "/", "x=1"));
  for (const ResponseRecorder* w : {&first, &second, &with_query}) {
    EXPECT_EQ(w->status(), 200);
    EXPECT_EQ(w->Header("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_EQ(w->body(), h.page());
  }
  // Without this, an empty page would satisfy the three body comparisons above.
  EXPECT_FALSE(h.page().empty());
}

TEST(LandingPageTest, ElementsInOrderWithValuesUnescaped) {
  // "&" and "<" are special in HTML; the path must still stand exactly as
  // configured.
  const std::string path = "/stats/?a=1&b=<2>";
  // Kept as a string of its own, because the handler is a temporary that is gone after this
  // statement.
  std::string page = MustPage("", path).page();

  EXPECT_TRUE(page.starts_with("\n<!DOCTYPE html>")) << page.substr(0, 40);
  // Comparing the whole list also proves that the element occurs exactly once.
  EXPECT_EQ(Between(page, "<title>", "</title>"), std::vector<std::string>{"spacetally"});
  EXPECT_EQ(Between(page, "<h1>", "</h1>"), std::vector<std::string>{"spacetally"});
  EXPECT_NE(page.find(R"(<meta charset="UTF-8">)"), std::string::npos);
  EXPECT_NE(page.find(R"(<meta name="viewport" content="width=device-width, initial-scale=1.0">)"),
            std::string::npos);
  EXPECT_NE(page.find(R"(<link rel="icon" type="image/x-icon" href="/favicon.ico">)"),
            std::string::npos);

  std::vector<std::string> items = Between(page, "<li>", "</li>");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], "<a href=\"" + path + "\">Metrics</a>");
  EXPECT_EQ(items[1], R"(<a href="/healthz">Health Check</a>)");
  EXPECT_EQ(Between(page, "<p class=\"version\">", "</p>"),
            std::vector<std::string>{"Version: 1.0.0"});

  // The document's skeleton, in order.
  size_t at = 0;
  // Each search starts where the previous tag was found, so a tag that occurs only earlier in the
  // page counts as missing. "<p class=" is cut short so that it matches whatever the class is.
  for (const char* tag : {"<html>", "<head>", "<title>", "<style>", "</style>", "</head>", "<body>",
                          "<h1>", "<ul>", "</ul>", "<p class=", "</body>", "</html>"}) {
    size_t next = page.find(tag, at);
    ASSERT_NE(next, std::string::npos) << tag << " missing or out of order";
    at = next;
  }
}

TEST(LandingPageTest, StyleSheetDefaultOrGiven) {
  // With no style element the list is empty and at(0) throws, which fails the test instead of
  // reading past the end.
  std::string default_css = Between(MustPage("", "/metrics").page(), "<style>", "</style>").at(0);
  EXPECT_NE(default_css.find(std::string(DefaultLandingStyle())), std::string::npos);
  std::string own =
      Between(MustPage("h1 { color: red; }", "/metrics").page(), "<style>", "</style>").at(0);
  EXPECT_NE(own.find("h1 { color: red; }"), std::string::npos);
  // The given sheet has no "@keyframes", so finding it would mean that other rules were added.
  EXPECT_EQ(own.find("@keyframes"), std::string::npos)
      << "the default sheet must not be added to a given one";
}

// One unbalanced brace would make a browser drop the rest of the sheet.
TEST(LandingPageTest, DefaultStyleSheetIsBalanced) {
  // The lowest depth matters as well as the final one: "}{" ends at 0 but dips to -1 on the way.
  int depth = 0, min_depth = 0;
  for (char c : DefaultLandingStyle()) {
    depth += c == '{' ? 1 : c == '}' ? -1 : 0;
    min_depth = std::min(min_depth, depth);
  }
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(min_depth, 0);
}

TEST(LandingPageTest, EveryOtherPathIsNotFound) {
  LandingPageHandler h = MustPage("", "/metrics");
  // These are near misses, such as a real route with a slash added. The handler itself must refuse
  // them, since no router stands in front of it here.
  for (const char* path : {"/index.html", "/metrics/", "/favicon.ico/", "/healthz/x", "/x/"}) {
    ResponseRecorder w;
    h.ServeHTTP(w, MakeRequest("GET", path));
    EXPECT_EQ(w.status(), 404) << path;
    EXPECT_EQ(w.body(), "404 page not found\n") << path;
    EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_EQ(w.Header("X-Content-Type-Options"), "nosniff") << path;
  }
}

TEST(LandingTemplateTest, RendersAndRefusesBadTemplates) {
  LandingPageConfig config{"", "n", {{"/a", "A"}, {"/b", "B"}}, "v"};
  // The range body runs once per link, giving "</a=A>" and then "</b=B>", where the slash comes
  // from the address. Spaces inside the braces, as in "{{ .Name }}", make no difference.
  auto ok = RenderLandingTemplate(
      "t", "[{{ .Name }}{{range .Links}}<{{.Address}}={{.Text}}>{{end}}{{.Version}}]", config);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, "[n</a=A></b=B>v]");

  // Inside {{range .Links}} a field name refers to the current link, so .Name is refused there
  // although it works outside.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a {{.Name", "template: t: unclosed action"},
      {"{{.Nope}}", "template: t: can't evaluate field Nope"},
      {"{{range .Links}}{{.Name}}{{end}}", "template: t: can't evaluate field Name"},
      {"{{range .Links}}x", "template: t: unexpected EOF: {{range}} without {{end}}"},
      {"x{{end}}", "template: t: unexpected {{end}}"},
      {"{{printf \"%s\" .Name}}", "template: t: unknown action \"printf \\\"%s\\\" .Name\""},
      {"{{range .Name}}{{end}}", "template: t: range can't iterate over field Name"},
  };
  for (const auto& c : cases) {
    auto r = RenderLandingTemplate("t", c.text, config);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
}

// Reads little-endian. The casts to an unsigned byte come first because char may be signed, and a
// byte of 0x80 or more would then set the upper bits. Bytes A8 10 give 0x10A8, which is 4264.
uint16_t U16(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8;
}
// The upper half is widened before the shift; otherwise it would be promoted to int and could
// overflow into the sign bit.
uint32_t U32(const std::string& b, size_t at) {
  return U16(b, at) | static_cast<uint32_t>(U16(b, at + 2)) << 16;
}

TEST(FaviconTest, ServesAWellFormedIcon) {
  favicon icon;
  ResponseRecorder w;
  icon.ServeHTTP(w, MakeRequest("GET", "/favicon.ico"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.Header("Content-Type"), "image/x-icon");
  const std::string& b = w.body();
  // Made of 22 bytes of icon header and entry, 40 of info header, 32 * 32 * 4 = 4096 of pixels and
  // 32 * 4 = 128 of mask. It is an ASSERT because the code below indexes up to the last byte.
  ASSERT_EQ(b.size(), 4286u);
  // The explicit length is needed, as the literal would otherwise end at its first zero byte.
  EXPECT_EQ(b.substr(0, 6), std::string("\0\0\1\0\1\0", 6));

  struct Field {
    size_t offset, size;
    uint32_t want;
    const char* what;
  } fields[] = {
      {6, 1, 32, "entry width"},
      {7, 1, 32, "entry height"},
      {8, 1, 0, "palette size"},
      {9, 1, 0, "reserved"},
      {10, 2, 1, "entry planes"},
      {12, 2, 32, "entry bits per pixel"},
      {14, 4, 4264, "image data size"},
      {18, 4, 22, "image data offset"},
      {22, 4, 40, "info header size"},
      {26, 4, 32, "bitmap width"},
      {30, 4, 64, "bitmap height (colour + mask)"},
      {34, 2, 1, "bitmap planes"},
      {36, 2, 32, "bitmap bits per pixel"},
      {38, 4, 0, "compression"},
      {42, 4, 4096, "bitmap image size"},
      {46, 4, 8504, "horizontal resolution"},
      {50, 4, 8504, "vertical resolution"},
      {54, 4, 0, "colours used"},
      {58, 4, 0, "important colours"},
  };
  for (const auto& f : fields) {
    uint32_t got = f.size == 1   ? static_cast<uint8_t>(b[f.offset])
                   : f.size == 2 ? U16(b, f.offset)
                                 : U32(b, f.offset);
    EXPECT_EQ(got, f.want) << f.what;
  }

  // The mask must agree with the alpha channel, and the picture must have
  // both a visible body and transparent corners.
  int opaque = 0, transparent = 0;
  for (int row = 0; row < 32; ++row) {
    for (int x = 0; x < 32; ++x) {
      // Pixels start at 22 + 40 = 62, four bytes each with alpha last. Row 1, x 2 has its alpha at
      // 62 + 34 * 4 + 3 = 201.
      uint8_t alpha = static_cast<uint8_t>(b[62 + (row * 32 + x) * 4 + 3]);
      // The mask starts at 62 + 4096 = 4158, with one bit per pixel and the leftmost in the
      // highest bit. For x 10 that is byte 1 of the row, shifted right by 5.
      bool masked = (static_cast<uint8_t>(b[4158 + row * 4 + x / 8]) >> (7 - x % 8)) & 1;
      EXPECT_EQ(masked, alpha == 0) << "row " << row << " x " << x;
      opaque += alpha == 255;
      transparent += alpha == 0;
    }
  }
  EXPECT_GT(opaque, 32 * 32 / 2);
  EXPECT_GT(transparent, 0);
  // Rows are stored from the bottom up, so the first pixel in the data is the bottom-left one.
  EXPECT_EQ(static_cast<uint8_t>(b[62 + 3]), 0) << "bottom-left corner is transparent";
}

}  // namespace
}  // namespace spacetally::server
