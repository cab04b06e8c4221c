#include <gtest/gtest.h>

#include "release_gate/gate.hpp"

namespace release_gate {
namespace {

TEST(NoDuplicates, RefusesRepeatedKeysDelimitersAndTrailingContent) {
  struct Case {
    std::string document;
    std::string expected;  // "" accepted; "json: " a token error
  };
  const Case cases[] = {
      {"{}", ""},
      {"  {\"a\":1,\"b\":[1,2,{\"a\":2}],\"c\":{\"a\":3}}\n", ""},
      {"[1,\"x\",true,null,{\"k\":{}}]", ""},
      {"17", ""},
      {"\"text\"", ""},
      {"{\"a\":1,\"A\":2}", ""},
      {"{\"a\":1,\"a\":2}", "duplicate_json_key"},
      {"{\"a\":{\"b\":1,\"c\":2,\"b\":3}}", "duplicate_json_key"},
      {"[{\"a\":1},{\"a\":1,\"a\":1}]", "duplicate_json_key"},
      {"{\"a\":1,\"\\u0061\":2}", "duplicate_json_key"},
      {"{\"\\/\":1,\"/\":2}", "duplicate_json_key"},
      {"{\"\xC3\xA9\":1,\"\\u00e9\":2}", "duplicate_json_key"},
      // Invalid UTF-8 reads as U+FFFD, so these two keys are the same.
      {"{\"\xFF\":1,\"\xFE\":2}", "duplicate_json_key"},
      {"{\"\xFF\":1,\"\\ufffd\":2}", "duplicate_json_key"},
      {"{\"\":1,\"\":2}", "duplicate_json_key"},
      {"[1,]", "unexpected_json_delimiter"},
      {"[1 , \n]", "unexpected_json_delimiter"},
      {"{\"a\":1,}", "unexpected_json_delimiter"},
      {"{\"a\":[[],]}", "unexpected_json_delimiter"},
      {"[1,}", "json: "},
      {"[,]", "json: "},
      {"{\"a\",}", "json: "},
      {"{\"a\":}", "json: "},
      {"]", "json: "},
      {"", "json: "},
      {"{\"a\":1} {}", "trailing_json"},
      {"{} x", "trailing_json"},
      {"{}]", "trailing_json"},
      {"1 2", "trailing_json"},
      {"{\"a\":1,\"a\":2} x", "duplicate_json_key"},
      {"{\"a\":tru}", "json: "},
      {"{\"a\":\"\\x\"}", "json: "},
  };
  for (const Case& c : cases) {
    auto status = noDuplicates(c.document);
    if (c.expected.empty()) {
      EXPECT_TRUE(status) << c.document << ": " << status.error().text();
    } else if (status) {
      ADD_FAILURE() << c.document << " accepted, expected " << c.expected;
    } else if (c.expected == "json: ") {
      EXPECT_TRUE(status.error().text().starts_with("json: ")) << c.document << ": " << status.error().text();
    } else {
      EXPECT_EQ(status.error().text(), c.expected) << c.document;
    }
  }
}

TEST(NoDuplicates, HandlesObjectsWithManyKeys) {
  std::string document = "{";
  for (int i = 0; i < 5000; ++i) document += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  std::string unique = document;
  unique.back() = '}';
  EXPECT_TRUE(noDuplicates(unique));
  EXPECT_EQ(noDuplicates(document + "\"k4321\":0}").error().text(), "duplicate_json_key");
  EXPECT_EQ(noDuplicates(document + "\"k3\":0}").error().text(), "duplicate_json_key");
}

}  // namespace
}  // namespace release_gate
