#include "foundation/unicode/lower.hpp"

#include <gtest/gtest.h>

namespace foundation::unicode {
namespace {

TEST(UnicodeLower, MapsEachCodePointByTheSimpleMapping) {
  struct Case {
    char32_t in;
    char32_t out;
  };
  const Case cases[] = {
      {U'A', U'a'},     {U'Z', U'z'},      {U'a', U'a'},     {U'@', U'@'},     {U'[', U'['},
      {U'\u00C4', U'\u00E4'},  // Ä
      {U'\u00D7', U'\u00D7'},  // multiplication sign sits among the capitals
      {U'\u0100', U'\u0101'},  {U'\u0101', U'\u0101'},  // alternating Latin Extended-A
      {U'\u0130', U'i'},       // capital I with dot: simple mapping is plain i
      {U'\u0391', U'\u03B1'},  // Greek alpha
      {U'\u03A3', U'\u03C3'},  // sigma, never the final form
      {U'\u0410', U'\u0430'},  // Cyrillic A
      {U'\u212A', U'k'},       // Kelvin sign
      {U'\u2126', U'\u03C9'},  // Ohm sign
      {U'\u1E9E', U'\u00DF'},  // capital sharp s
      {U'\uFF21', U'\uFF41'},  // fullwidth A
      {U'\U00010400', U'\U00010428'},  // Deseret
      {U'\u00DF', U'\u00DF'},  {U'\u4E2D', U'\u4E2D'},
  };
  for (const Case& c : cases) EXPECT_EQ(toLower(c.in), c.out) << std::hex << static_cast<uint32_t>(c.in);
}

TEST(UnicodeLower, LowersTextAndReplacesInvalidBytes) {
  EXPECT_EQ(toLower("Data/\xC3\x84pfel.PAK"), "data/\xC3\xA4pfel.pak");
  EXPECT_EQ(toLower("\xC4\xB0"), "i");                    // U+0130 shrinks to one byte
  EXPECT_EQ(toLower("\xE2\x84\xAA"), "k");                // Kelvin sign
  EXPECT_EQ(toLower("a\xFF" "b"), "a\xEF\xBF\xBD" "b");  // invalid byte
  EXPECT_EQ(toLower("\xC3"), "\xEF\xBF\xBD");             // truncated sequence
  EXPECT_EQ(toLower("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // encoded surrogate
  EXPECT_EQ(toLower(""), "");
}

}  // namespace
}  // namespace foundation::unicode
