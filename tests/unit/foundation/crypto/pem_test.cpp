/*
 * Tests PEM armouring: encode wraps bytes in labelled BEGIN and END lines around a base64 body,
 * and decode finds the first well-formed block in a text. decode returns that block's label, its
 * bytes and the text that follows it. A table walks decode through line endings, surrounding text,
 * whitespace, and malformed or unterminated blocks. A large input checks that failed blocks do not
 * make the search slow.
 */
#include "foundation/crypto/pem.hpp"

#include <gtest/gtest.h>

namespace foundation::crypto::pem {
namespace {

std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Pem, EncodesInLinesOf64AndDecodesBack) {
  // 100 bytes encode to 34 groups of 4, a 136-character body, which must be split as 64, 64 and 8.
  const std::vector<uint8_t> bytes(100, 0xAB);
  const std::string text = encode("PUBLIC KEY", bytes);
  EXPECT_TRUE(text.starts_with("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_TRUE(text.ends_with("\n-----END PUBLIC KEY-----\n"));
  auto found = decode(text);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->block.label, "PUBLIC KEY");
  EXPECT_EQ(found->block.bytes, bytes);
  EXPECT_EQ(found->rest, "");
  // Every body line is at most 64 characters.
  size_t start = text.find('\n') + 1;
  while (true) {
    const size_t end = text.find('\n', start);
    // The END line stops the loop before its length is measured or the search can run past the
    // last line.
    if (text.compare(start, 5, "-----") == 0) break;
    EXPECT_LE(end - start, 64u);
    start = end + 1;
  }
}

TEST(Pem, FindsTheFirstWellFormedBlock) {
  struct Case {
    const char* name;
    std::string text;
    std::string label;  // empty: no block
    std::string bytes;
    std::string rest;
  };
  const Case cases[] = {
      {"plain", "-----BEGIN K-----\nZm9v\n-----END K-----\n", "K", "foo", ""},
      {"no final line feed", "-----BEGIN K-----\nZm9v\n-----END K-----", "K", "foo", ""},
      {"crlf lines", "-----BEGIN K-----\r\nZm9v\r\n-----END K-----\r\nnext", "K", "foo", "next"},
      {"text before", "explanatory text\n-----BEGIN K-----\nZm9v\n-----END K-----\n", "K", "foo", ""},
      {"spaces in body", "-----BEGIN K-----\n Zm 9v\t\n-----END K-----\n", "K", "foo", ""},
      {"body split over lines", "-----BEGIN K-----\nZm\n9v\n-----END K-----\n", "K", "foo", ""},
      {"empty body", "-----BEGIN K-----\n-----END K-----\n", "K", "", ""},
      {"trailing blanks on END", "-----BEGIN K-----\nZm9v\n-----END K-----  \nrest", "K", "foo", "rest"},
      {"second block is rest", "-----BEGIN A-----\nZm9v\n-----END A-----\n-----BEGIN B-----\nYg==\n-----END B-----\n",
       "A", "foo", "-----BEGIN B-----\nYg==\n-----END B-----\n"},
      {"malformed first, good second", "-----BEGIN A-----\n!!\n-----END A-----\n-----BEGIN B-----\nYg==\n-----END B-----\n",
       "B", "b", ""},
      {"mismatched END label", "-----BEGIN A-----\nZm9v\n-----END B-----\n", "", "", ""},
      {"no END line", "-----BEGIN A-----\nZm9v\n", "", "", ""},
      {"text after END marker", "-----BEGIN A-----\nZm9v\n-----END A----- x\n", "", "", ""},
      {"header line", "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\n\nZm9v\n-----END A-----\n", "", "", ""},
      {"non-canonical base64", "-----BEGIN A-----\nZh==\n-----END A-----\n", "", "", ""},
      {"BEGIN not at line start", "x-----BEGIN A-----\nZm9v\n-----END A-----\n", "", "", ""},
      {"nothing", "", "", "", ""},
  };
  // Each case either names the one block expected or, with an empty label, expects no block
  // anywhere in the text.
  for (const Case& c : cases) {
    auto found = decode(c.text);
    // "malformed first, good second" shows that a bad block is skipped and the search goes on to
    // the next one.
    if (c.label.empty()) {
      EXPECT_FALSE(found) << c.name;
      continue;
    }
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->block.label, c.label) << c.name;
    EXPECT_EQ(found->block.bytes, bytesOf(c.bytes)) << c.name;
    EXPECT_EQ(found->rest, c.rest) << c.name;
  }
}

TEST(Pem, ManyUnfinishedBlocksAreSearchedInLinearTime) {
  // 8 MiB of BEGIN lines without an END: each failed block must stop at the
  // next line, or this takes hours.
  std::string text;
  while (text.size() < (8u << 20)) text += "-----BEGIN A-----\n";
  // An 18-byte line repeated up to 8 MiB makes about 466,000 unfinished blocks.
  EXPECT_FALSE(decode(text));
}

}  // namespace
}  // namespace foundation::crypto::pem
