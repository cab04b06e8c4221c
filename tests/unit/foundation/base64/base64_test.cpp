#include "foundation/base64/base64.hpp"

#include <gtest/gtest.h>

namespace foundation::base64 {
namespace {

std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe\x3e", "//4+"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(encode(bytesOf(plain)), text);
    auto decoded = decode(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, bytesOf(plain)) << text;
  }
}

TEST(Base64, RefusesEverythingButTheOneCanonicalText) {
  const std::string_view refused[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zh==",      // non-zero bits under the padding
      "Zm9=",      // non-zero bits under one padding character
      "Zm 9v",     // space
      "Zm9v\n",    // line break
      "=Zm9",      // padding first
      "Zg=a",      // text after padding
      "Z===",      // three padding characters
      "Zm9v====",  // a whole group of padding
      "Zm9-",      // URL alphabet
      "Zm9_",
  };
  for (std::string_view text : refused) EXPECT_FALSE(decode(text)) << text;
}

}  // namespace
}  // namespace foundation::base64
