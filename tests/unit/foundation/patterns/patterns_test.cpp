/*
 * Checks text validators. isDigest wants exactly 64 lowercase hex digits and isHex32 exactly 32,
 * with no trailing newline. isUuidV4 wants the lowercase dashed form with version 4 and a variant
 * digit such as a or b. isApplicationTarget wants a lowercase name that starts with a letter and
 * has at most two dot-separated parts.
 */
#include "foundation/patterns/patterns.hpp"

#include <gtest/gtest.h>

#include <string>

namespace foundation::patterns {
namespace {

TEST(Patterns, Digest) {
  EXPECT_TRUE(isDigest(std::string(64, 'a')));
  EXPECT_TRUE(isDigest("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(isDigest(std::string(63, 'a')));
  EXPECT_FALSE(isDigest(std::string(65, 'a')));
  EXPECT_FALSE(isDigest(std::string(63, 'a') + "A"));
  EXPECT_FALSE(isDigest(std::string(63, 'a') + "g"));
  EXPECT_TRUE(isHex32(std::string(32, '0')));
  EXPECT_FALSE(isHex32(std::string(31, '0') + "\n"));
}

TEST(Patterns, UuidV4) {
  EXPECT_TRUE(isUuidV4("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(isUuidV4("0f8fad5b-d9cb-469f-b165-70867728950e"));
  EXPECT_FALSE(isUuidV4("0f8fad5b-d9cb-369f-a165-70867728950e"));  // version 3
  EXPECT_FALSE(isUuidV4("0f8fad5b-d9cb-469f-c165-70867728950e"));  // variant
  EXPECT_FALSE(isUuidV4("0F8FAD5B-D9CB-469F-A165-70867728950E"));  // uppercase
  EXPECT_FALSE(isUuidV4("0f8fad5bd9cb-469f-a165-70867728950e-"));
}

TEST(Patterns, ApplicationTarget) {
  const std::pair<std::string, bool> cases[] = {
      {"store", true},
      {"store.library", true},
      {"a" + std::string(39, 'b'), true},
      {"a" + std::string(40, 'b'), false},
      {"a-1.b-2", true},
      {"1store", false},
      {"store.", false},
      {".store", false},
      {"a.b.c", false},
      {"Store", false},
      {"", false},
  };
  // A 40-character name passes and a 41-character one fails. A leading digit, an empty part on
  // either side of a dot and an uppercase letter are all refused.
  for (const auto& [text, want] : cases) EXPECT_EQ(isApplicationTarget(text), want) << text;
}

}  // namespace
}  // namespace foundation::patterns
