// The operator's documents list exactly the keys the decoder knows, with the
// defaults the rows give: the README's configuration table, the example file
// dist/spacetally.yaml (where keys left at their defaults stand commented
// out) and the manual page.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/duration.h"
#include "config/config.h"
#include "support.h"

namespace spacetally::config {
namespace {

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The first column of the table under "## Configuration" whose header is
// "| Key | Default | Meaning |".
std::vector<std::string> ReadmeKeys(const std::string& readme) {
  std::vector<std::string> keys;
  std::istringstream in(readme.substr(readme.find("\n## Configuration\n")));
  std::string line;
  bool in_table = false;
  const std::regex row(R"(^\| `([^`]+)` \|)");
  while (std::getline(in, line)) {
    if (line == "| Key | Default | Meaning |") {
      in_table = true;
    } else if (in_table && !line.starts_with("|")) {
      break;
    } else if (std::smatch m; in_table && std::regex_search(line, m, row)) {
      keys.push_back(m[1]);
    }
  }
  return keys;
}

// Every key path of the example, with the keys written as "#key:" or
// "#  key:" taken as set.
std::vector<std::string> ExampleKeys(const std::string& example) {
  const std::string text =
      std::regex_replace(example, std::regex(R"((^|\n)#( *[A-Za-z_]+:( |\n|$)))"), "$1$2");
  std::vector<std::string> keys;
  YAML::Node root = YAML::Load(text);
  for (const auto& kv : root) {
    const std::string key = kv.first.Scalar();
    if (kv.second.IsMap()) {
      for (const auto& sub : kv.second) keys.push_back(key + "." + sub.first.Scalar());
    } else {
      keys.push_back(key);
    }
  }
  return keys;
}

// A default as a document writes it, in the row's terms: durations by their
// value ("6h" is "6h0m0s"), "empty" and "[]" as nothing, an "(off)" or ",
// off" remark dropped.
std::string Normalized(std::string_view type, std::string text) {
  for (const char* remark : {" (off)", ", off"}) {
    if (size_t at = text.find(remark); at != std::string::npos) text.erase(at);
  }
  std::erase(text, '`');
  if (text == "empty" || text == "[]" || text == "\"\"") text.clear();
  if (type.ends_with("Duration")) {
    Result<int64_t> ns = ParseDuration(text);
    if (ns.ok()) return FormatDuration(*ns);
  }
  return text;
}

// The default column of the README table, by key.
std::map<std::string, std::string> ReadmeDefaults(const std::string& readme) {
  std::map<std::string, std::string> out;
  const std::regex row(R"(^\| `([^`]+)` \| ([^|]+) \|)");
  std::istringstream in(readme.substr(readme.find("\n## Configuration\n")));
  for (std::string line; std::getline(in, line);) {
    if (std::smatch m; std::regex_search(line, m, row)) out[m[1]] = m[2];
  }
  return out;
}

// The keys the example leaves commented out, with their values.
std::map<std::string, std::string> ExampleDefaults(const std::string& example) {
  std::map<std::string, std::string> out;
  const std::regex commented(R"(^#( *)([A-Za-z_]+): *(.*)$)");
  std::string section;
  std::istringstream in(example);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, commented)) {
      if (!line.empty() && line[0] != '#' && line[0] != ' ') section.clear();
      continue;
    }
    if (m[1].length() == 0) {
      section = m[3].length() == 0 ? std::string(m[2]) : "";
      if (m[3].length() == 0) continue;
    }
    out[(m[1].length() > 0 && !section.empty() ? section + "." : "") + std::string(m[2])] = m[3];
  }
  return out;
}

// "\fBkey\fR (default \fBvalue\fR" or "(default empty)" in the manual page.
std::map<std::string, std::string> ManualDefaults(const std::string& page) {
  std::map<std::string, std::string> out;
  const std::regex entry(R"(^\\fB([A-Za-z_.]+)\\fR \(default (\\f[BI]([^\\]*)\\fR|empty))");
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (std::smatch m; std::regex_search(line, m, entry)) {
      out[m[1]] = m[3].matched ? std::string(m[3]) : std::string("empty");
    }
  }
  return out;
}

TEST(SchemaDocsTest, EveryDocumentGivesTheRowsDefaults) {
  const std::string source = SPACETALLY_SOURCE_DIR;
  const auto readme = ReadmeDefaults(testing::ReadFile(source + "/README.md"));
  const auto example = ExampleDefaults(testing::ReadFile(source + "/dist/spacetally.yaml"));
  const auto manual = ManualDefaults(testing::ReadFile(source + "/dist/man/spacetally.1.in"));
  for (const KeyDoc& key : SchemaDocs()) {
    SCOPED_TRACE(key.path);
    const std::string want = Normalized(key.type, key.default_text);
    ASSERT_TRUE(readme.contains(key.path));
    EXPECT_EQ(Normalized(key.type, readme.at(key.path)), want) << "README";
    ASSERT_TRUE(manual.contains(key.path));
    EXPECT_EQ(Normalized(key.type, manual.at(key.path)), want) << "manual page";
    // The example's "scan:" section stands commented out at its defaults;
    // elsewhere a commented-out key shows a value worth setting.
    if (key.path.starts_with("scan.")) {
      ASSERT_TRUE(example.contains(key.path));
      EXPECT_EQ(Normalized(key.type, example.at(key.path)), want) << "example (commented out)";
    }
    if (key.path.starts_with("scan.")) {
      EXPECT_FALSE(key.description.empty());
    }
  }
}

TEST(SchemaDocsTest, ReadmeAndExampleListExactlyTheSchemasKeys) {
  const std::vector<std::string> schema = Sorted(SchemaKeys());
  ASSERT_GT(schema.size(), 10u);
  EXPECT_EQ(std::adjacent_find(schema.begin(), schema.end()), schema.end()) << "a key twice";
  const std::string source = SPACETALLY_SOURCE_DIR;
  EXPECT_EQ(Sorted(ReadmeKeys(testing::ReadFile(source + "/README.md"))), schema);
  EXPECT_EQ(Sorted(ExampleKeys(testing::ReadFile(source + "/dist/spacetally.yaml"))), schema);
}

}  // namespace
}  // namespace spacetally::config
