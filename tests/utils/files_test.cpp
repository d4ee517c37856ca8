#include "utils/files.h"

#include <gtest/gtest.h>

#include "support.h"

namespace spacetally::utils {
namespace {

using spacetally::testing::TempDir;

TEST(FilesTest, ExistenceAndContent) {
  TempDir dir;
  dir.WriteFile("a", "abc");
  EXPECT_TRUE(FileExists(dir.Join("a")));
  EXPECT_TRUE(FileExists(dir.path())) << "any kind of file";
  EXPECT_FALSE(FileExists(dir.Join("none")));
  EXPECT_FALSE(FileExists(""));

  EXPECT_EQ(ReadFile(dir.Join("a")).value(), "abc");
  EXPECT_EQ(ReadFile(dir.Join("none")).error().message(),
            "open " + dir.Join("none") + ": no such file or directory");
  EXPECT_EQ(ReadFile(dir.path()).error().message(), "read " + dir.path() + ": is a directory");
}

TEST(FilesTest, SizeCap) {
  TempDir dir;
  dir.WriteFile("big", std::string(10000, 'x'));
  EXPECT_EQ(ReadFile(dir.Join("big"), 10000).value().size(), 10000u);
  EXPECT_EQ(ReadFile(dir.Join("big"), 9999).error().message(),
            "read " + dir.Join("big") + ": file too large");
  // An endless device stops at the cap instead of filling memory.
  EXPECT_EQ(ReadFile("/dev/zero", 1 << 20).error().message(), "read /dev/zero: file too large");
}

}  // namespace
}  // namespace spacetally::utils
