#include "base/files.h"

#include <gtest/gtest.h>

#include "support.h"

namespace spacetally {
namespace {

using spacetally::testing::TempDir;

TEST(FilesTest, ContentAndErrors) {
  TempDir dir;
  dir.WriteFile("a", "abc");
  EXPECT_EQ(ReadFile(dir.Join("a")).value(), "abc");
  EXPECT_EQ(ReadFile(dir.Join("none")).error().message(),
            "open " + dir.Join("none") + ": no such file or directory");
  EXPECT_EQ(ReadFile(dir.path()).error().message(), "read " + dir.path() + ": is a directory");

  // The failed step, for callers that word an open and a read failure apart.
  ReadStep step = ReadStep::kRead;
  EXPECT_FALSE(ReadFile(dir.Join("none"), kMaxReadBytes, RealOs(), &step).ok());
  EXPECT_EQ(step, ReadStep::kOpen);
  EXPECT_FALSE(ReadFile(dir.path(), kMaxReadBytes, RealOs(), &step).ok());
  EXPECT_EQ(step, ReadStep::kRead);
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
}  // namespace spacetally
