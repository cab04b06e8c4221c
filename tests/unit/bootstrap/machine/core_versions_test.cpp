// Core versions: three plain decimal numbers, compared from the left.

#include <gtest/gtest.h>

#include "bootstrap/machine/machine.hpp"

namespace bootstrap::machine {
namespace {

// A valid version is three decimal parts with no leading zero, sign, space or suffix, each at most
// 2^53 - 1: 9007199254740991 is accepted and one more is not. Every rejection gives the same text.
TEST(CoreVersion, OnlyThreePlainNumbersBelowTwoToThe53) {
  struct Row {
    const char* text;
    bool valid;
  };
  const Row rows[] = {
      {"0.0.0", true},
      {"1.2.3", true},
      {"10.20.30", true},
      {"9007199254740991.0.0", true},  // 2^53 - 1
      {"1.2.9999999999999999", false},  // 16 digits, above 2^53
      {"9007199254740992.0.0", false},  // 2^53
      {"12345678901234567.0.0", false},  // 17 digits
      {"1.02.3", false},
      {"01.2.3", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"1.2.x", false},
      {"1.2.", false},
      {".1.2", false},
      {"1..2", false},
      {"", false},
      {"+1.2.3", false},
      {"1.2.3 ", false},
      {"1.2.-3", false},
      {"1.2.3-beta", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto version = parseCoreVersion(row.text);
    EXPECT_EQ(version.has_value(), row.valid);
    if (!version) {
      EXPECT_EQ(version.error().text(), "unknown stable core version");
    }
  }
}

// Parts compare as numbers from the left, so 1.10.0 is above 1.9.0. The order comes back as -1, 0
// or 1.
TEST(CoreVersion, ComparedFromTheLeft) {
  struct Row {
    const char* a;
    const char* b;
    int order;
  };
  const Row rows[] = {
      {"1.2.3", "1.2.3", 0}, {"2.0.0", "1.9.9", 1}, {"1.10.0", "1.9.0", 1},
      {"1.2.3", "1.2.4", -1}, {"0.0.0", "0.0.1", -1}, {"9007199254740991.0.0", "9007199254740990.9.9", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " " + row.b);
    auto order = compareCoreVersions(row.a, row.b);
    ASSERT_TRUE(order);
    EXPECT_EQ(*order, row.order);
  }
  // If either operand fails to parse, the parse error comes back instead of an order.
  EXPECT_EQ(compareCoreVersions("1.2", "x").error().text(), "unknown stable core version");
  EXPECT_EQ(compareCoreVersions("1.2.3", "1.2").error().text(), "unknown stable core version");
}

}  // namespace
}  // namespace bootstrap::machine
