#include "foundation/unicode/case_fold.hpp"
#include "foundation/unicode/utf8.hpp"

#include <tuple>

#include <gtest/gtest.h>

namespace foundation::unicode {
namespace {

TEST(CaseFold, FoldsAsciiLettersLongSAndKelvin) {
  struct Case {
    std::string_view text, name;
    bool equal;
  };
  const Case cases[] = {
      {"schema", "schema", true},
      {"SCHEMA", "schema", true},
      {"sChEmA", "SCHEMA", true},
      {"\xC5\xBF" "chema", "schema", true},   // U+017F long s
      {"\xC5\xBF" "CHEMA", "Schema", true},
      {"\xE2\x84\xAA" "ey", "key", true},     // U+212A Kelvin sign
      {"\xE2\x84\xAA" "EY", "Key", true},
      {"\xC5\xBF", "k", false},               // long s is not k
      {"\xE2\x84\xAA", "s", false},
      {"\xC3\x9F", "ss", false},              // sharp s does not expand
      {"schem", "schema", false},
      {"schemas", "schema", false},
      {"sch\xC3\xA9ma", "schema", false},
      {"", "", true},
      {"a_1", "A_1", true},
      {"@", "`", false},                      // neighbours of the letter ranges
      {"[", "{", false},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFoldAscii(c.text, c.name), c.equal) << c.text << " vs " << c.name;
}

TEST(CaseFold, PrefixUnderTheSameFold) {
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"source", "source", true},
      {"sourceDirectory", "source", true},
      {"SOURCES", "source", true},
      {"\xC5\xBF" "ource", "source", true},  // U+017F long s
      {"\xC5\xBF" "OURCEx", "source", true},
      {"sourc", "source", false},
      {"resource", "source", false},
      {"\xC5\xBF", "s", true},
      {"\xC5", "s", false},                   // a cut sequence is no letter
      {"anything", "", true},
  };
  for (const auto& [text, prefix, expected] : cases) {
    EXPECT_EQ(hasPrefixFoldAscii(text, prefix), expected) << text << " vs " << prefix;
  }
}

TEST(Utf8, AcceptsOnlyWellFormedText) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain ascii text, longer than one word", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", true},
      {"0123456789abcdef\xFF", false},   // invalid byte after a long ASCII run
      {"\xC0\xAF", false},                // overlong
      {"\xE0\x80\xAF", false},           // overlong three-byte form
      {"\xED\xA0\x80", false},           // encoded surrogate
      {"\xF4\x90\x80\x80", false},       // above U+10FFFF
      {"\xE2\x82", false},                // truncated
      {"\x80", false},                     // lone continuation byte
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(isValidUtf8(text), valid) << text;
}

}  // namespace
}  // namespace foundation::unicode
