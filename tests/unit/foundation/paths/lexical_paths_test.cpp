/*
 * Checks textual path handling. clean removes empty and "." parts, resolves ".." against earlier
 * parts and drops ".." above the root. dir, base and join build on it, and relative finds a path
 * from one location to another.
 */
#include "foundation/paths/lexical.hpp"

#include <gtest/gtest.h>

namespace foundation::paths {
namespace {

TEST(LexicalPaths, Clean) {
  // An empty path cleans to ".", and a ".." that climbs past a relative start stays, as in "../b".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"a//b", "a/b"},   {"/a/./b/", "/a/b"}, {"/../a", "/a"},
      {"a/../../b", "../b"}, {"a/..", "."},   {"//", "/"},         {"./a/b/../c", "a/c"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(clean(in), want) << in;
}

TEST(LexicalPaths, DirBaseJoin) {
  EXPECT_EQ(dir("/a/b/c"), "/a/b");
  EXPECT_EQ(dir("/a"), "/");
  EXPECT_EQ(dir("a"), ".");
  EXPECT_EQ(base("/a/b/"), "b");
  EXPECT_EQ(base("/"), "/");
  EXPECT_EQ(join("/a", "b", "../c"), "/a/c");
  EXPECT_EQ(join("", "x"), "x");
}

TEST(LexicalPaths, Relative) {
  const struct {
    const char* from;
    const char* to;
    const char* want;  // nullptr: no relative path
  } cases[] = {
      {"/r/gen", "/r/gen", "."},
      {"/r/gen", "/r/gen/bin/app", "bin/app"},
      {"/r/gen", "/r/other", "../other"},
      {"/r/gen", "/r/gen/..data/x", "..data/x"},
      {"/r/gen/a", "/r", "../.."},
      {"/r", "relative", nullptr},
      {"..", "a", nullptr},
  };
  // "..data" is an ordinary name, not a parent step. A relative target against an absolute base
  // has no answer, and neither does a base that starts with "..".
  for (const auto& c : cases) {
    auto got = relative(c.from, c.to);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.from << " -> " << c.to;
    } else {
      ASSERT_TRUE(got.has_value()) << c.from << " -> " << c.to;
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace foundation::paths
