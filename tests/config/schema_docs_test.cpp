// The operator's documents list exactly the keys the decoder knows: the
// README's configuration table and the example file dist/spacetally.yaml
// (where optional keys stand commented out).
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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
