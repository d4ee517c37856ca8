#include "base/path.h"

#include <gtest/gtest.h>

#include <string>

namespace spacetally {
namespace {

TEST(Path, CleanAndJoinTable) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {CleanPath(""), "."},
      {CleanPath("/"), "/"},
      {CleanPath("//a//b/"), "/a/b"},
      {CleanPath("a/./b/."), "a/b"},
      {CleanPath("/a/b/../c"), "/a/c"},
      {CleanPath("/.."), "/"},
      {CleanPath("/../a"), "/a"},
      {CleanPath("a/.."), "."},
      {CleanPath("../../a"), "../../a"},
      {CleanPath("a/../../b"), "../b"},
      {CleanPath("..."), "..."},
      {JoinPath("/", "bin"), "/bin"},
      {JoinPath("/usr", "lib"), "/usr/lib"},
      {JoinPath("", "x"), "x"},
      {JoinPath("", ""), ""},
      {JoinPath("a", ""), "a"},
      {JoinPath("/var/", "log/"), "/var/log"},
      {JoinPath(".", "x"), "x"},
      {DirName("/"), "/"},
      {DirName("/var/log"), "/var"},
      {DirName("/var/log/"), "/var"},
      {DirName("log"), "."},
      {BaseName("/"), "/"},
      {BaseName("/var/log/"), "log"},
      {BaseName("x"), "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// As the HTTP multiplexer cleans request paths.
TEST(Path, CleanRequestPathTable) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},                // empty path is the root
      {"/", "/"},               //
      {"a/b", "/a/b"},          // rooted
      {"//a///b", "/a/b"},      // repeated slashes collapse
      {"/a/./b/.", "/a/b"},     // "." dropped, no trailing slash added
      {"/a/b/../c/", "/a/c/"},  // ".." resolved, trailing slash kept
      {"/../..", "/"},          // never above the root
      {"/..", "/"},             //
      {"/a/..", "/"},           //
      {"/a/../", "/"},          // root keeps a single slash
      {"/.../x", "/.../x"},     // "..." is a name
      {"/metrics//", "/metrics/"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanRequestPath(c.in), c.want) << "in=" << c.in;
}

}  // namespace
}  // namespace spacetally
