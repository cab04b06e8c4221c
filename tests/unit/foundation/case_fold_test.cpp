#include "foundation/unicode/case_fold.hpp"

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

}  // namespace
}  // namespace foundation::unicode
