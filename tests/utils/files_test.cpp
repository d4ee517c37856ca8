/*
 * Checks FileExists against a regular file, a directory, a missing name and an empty path, in a
 * temporary directory of its own.
 */
#include "utils/files.h"

#include <gtest/gtest.h>

#include "support.h"

namespace spacetally::utils {
namespace {

using spacetally::testing::TempDir;

TEST(FilesTest, Existence) {
  TempDir dir;
  dir.WriteFile("a", "abc");
  EXPECT_TRUE(FileExists(dir.Join("a")));
  EXPECT_TRUE(FileExists(dir.path())) << "any kind of file";
  EXPECT_FALSE(FileExists(dir.Join("none")));
  EXPECT_FALSE(FileExists(""));
}

}  // namespace
}  // namespace spacetally::utils
