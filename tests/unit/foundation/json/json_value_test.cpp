/*
 * Checks the parsed Value tree. parse keeps number literals as text and keeps members in input
 * order, duplicate names included, and find returns the last member with an exactly equal name.
 * The tests also cover parse against parseComplete, the whole-number accessors, building and
 * writing values, and nesting up to maxDepth.
 */
#include <map>

#include <gtest/gtest.h>

#include "foundation/json/json.hpp"

namespace foundation::json {
namespace {

TEST(JsonValue, KeepsLiteralNumbersMemberOrderAndDuplicates) {
  // Literals stay text, so 1.50, -0e+1 and a 30-digit integer keep their form, even beyond any
  // machine integer.
  auto value = parse(R"({"b":1.50,"a":[true,null,"x\u0041"],"b":-0e+1,"big":123456789012345678901234567890})");
  ASSERT_TRUE(value) << value.error().text();
  ASSERT_TRUE(value->isObject());
  ASSERT_EQ(value->members().size(), 4u);
  EXPECT_EQ(value->members()[0].first, "b");
  EXPECT_EQ(value->members()[0].second.numberText(), "1.50");
  EXPECT_EQ(value->find("b")->numberText(), "-0e+1");  // the last of repeated names
  EXPECT_EQ(value->find("B"), nullptr);                // exact names only
  EXPECT_EQ(value->find("big")->numberText(), "123456789012345678901234567890");
  const auto& items = value->find("a")->items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[0].asBool());
  EXPECT_TRUE(items[1].isNull());
  EXPECT_EQ(items[2].text(), "xA");
  // Object members stay in stored order when written.
  EXPECT_EQ(encode(*value), R"({"b":1.50,"a":[true,null,"xA"],"b":-0e+1,"big":123456789012345678901234567890})");
}

TEST(JsonValue, ParseReadsTheFirstValueAndParseCompleteOnlyOne) {
  // parse stops after the first value. parseComplete allows only whitespace after it and reports
  // the offset where the extra data begins: "{}" ends at 2.
  EXPECT_TRUE(parse("{} trailing"));
  EXPECT_TRUE(parse("[1] [2]"));
  EXPECT_FALSE(parse("[1,]  "));  // a syntax error in the first value fails
  EXPECT_TRUE(parseComplete(" {} \n\t\r"));
  auto trailing = parseComplete("{} x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().text(), "json: unexpected data after the value at offset 2");
  EXPECT_FALSE(parseComplete("1 2"));
  EXPECT_FALSE(parseComplete("01"));
}

TEST(JsonValue, IntegerAccessorsAcceptOnlyWholeNumbersInRange) {
  struct Case {
    std::string_view literal;
    std::optional<int64_t> signedValue;
    std::optional<uint64_t> unsignedValue;
  };
  // asInt64 and asUint64 each give a value only for literals without a fraction or exponent that
  // fit their range, so 2^63 fits only the unsigned one.
  const Case cases[] = {
      {"0", 0, 0u},
      {"-1", -1, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e2", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const Value number = Value::number(std::string(c.literal));
    EXPECT_EQ(number.asInt64(), c.signedValue) << c.literal;
    EXPECT_EQ(number.asUint64(), c.unsignedValue) << c.literal;
  }
  EXPECT_EQ(Value::string("1").asInt64(), std::nullopt);
}

TEST(JsonValue, BuildsAndWritesValues) {
  const Value value = Value::object({
      {"list", Value::array({Value::integer(-3), Value::unsignedInteger(UINT64_MAX), Value::boolean(false)})},
      {"text", Value::string("a<b")},
      {"bad", Value::number("1.")},  // not a literal: written as 0
      {"none", Value()},
  });
  EXPECT_EQ(encode(value), R"({"list":[-3,18446744073709551615,false],"text":"a\u003cb","bad":0,"none":null})");
  auto back = parse(encode(value));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->members()[0], value.members()[0]);
  EXPECT_EQ(back->members()[1], value.members()[1]);
  // "1." was written as 0, so the third member reads back as 0 and differs. The number 1 and the
  // string "1" are also unequal.
  EXPECT_NE(back->members()[2], value.members()[2]);
  EXPECT_NE(Value::integer(1), Value::string("1"));
}

TEST(JsonValue, DeepNestingParsesWithoutRecursion) {
  // maxDepth nested lists parse and write back unchanged, while one more level fails.
  const std::string deep = std::string(maxDepth, '[') + std::string(maxDepth, ']');
  auto value = parseComplete(deep);
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_EQ(encode(*value), deep);
  EXPECT_FALSE(parseComplete("[" + deep + "]"));
}

}  // namespace
}  // namespace foundation::json
