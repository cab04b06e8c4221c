/*
 * Tests a pull tokenizer, and the helpers built on it, that reads the first JSON value in its
 * input. Each next() call returns an error, a token with its kind, exact raw bytes and byte
 * offset, or an empty result once the value is complete; errors stay in place on later calls.
 * Alongside the tokens it reports depth, whether a string is a member name, whether another item
 * follows, and whether only whitespace remains. skipValue and captureValue consume a whole value
 * from its first token, and unquote decodes a raw string token.
 */
#include <gtest/gtest.h>

#include "foundation/json/json.hpp"

namespace foundation::json {
namespace {

// Tokens of the first value as "kind:raw@offset" (names marked with "name:").
std::string describeTokens(std::string_view input) {
  // Calls next() until it gets an error or an empty result; error text is appended, so failing
  // inputs still compare as plain strings.
  Tokenizer tokens(input);
  std::string out;
  for (;;) {
    auto token = tokens.next();
    if (!token) return out + "error: " + token.error().text();
    if (!*token) return out;
    // Indexed by the TokenKind value, so this order must match the enum's.
    static constexpr const char* kNames[] = {"{", "}", "[", "]", "str", "num", "true", "false", "null"};
    if (!out.empty()) out += ' ';
    // A string in name position prints as "name" instead of "str".
    out += tokens.atMemberName() ? "name" : kNames[static_cast<int>((*token)->kind)];
    out += ':';
    out += (*token)->raw;
    out += '@' + std::to_string((*token)->offset);
  }
}

TEST(JsonTokenizer, ReturnsExactRawBytesAndOffsets) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"( {"a\u0041" : [1.5e3, -0, "x\"y"], "b":{}} )",
       R"({:{@1 name:"a\u0041"@2 [:[@14 num:1.5e3@15 num:-0@22 str:"x\"y"@26 ]:]@32 name:"b"@35 {:{@39 }:}@40 }:}@41)"},
      {"true", "true:true@0"},
      {"\t\r\n null", "null:null@4"},
      {"[[],[[]]]", "[:[@0 [:[@1 ]:]@2 [:[@4 [:[@5 ]:]@6 ]:]@7 ]:]@8"},
      // Only the first value is read; what follows is not looked at.
      {"1 2", "num:1@0"},
      {"01", "num:0@0"},
      {"truex", "true:true@0"},
      {"{} }", "{:{@0 }:}@1"},
      {R"("a"garbage)", R"(str:"a"@0)"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(describeTokens(input), expected) << input;
}

TEST(JsonTokenizer, ChecksGrammarWithOffsets) {
  // Grammar errors point at the offending character, while number and literal errors point at the
  // token's start ("[1.]" reports 1, not 3). Escape errors point at the backslash and unterminated
  // strings at the opening quote. In "[01]" the number ends after 0, so the "1" at offset 2 is
  // unexpected.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "json: unexpected end of input at offset 0"},
      {"  ", "json: unexpected end of input at offset 2"},
      {"[1,]", "json: invalid character ']', expected a value at offset 3"},
      {"[1 2]", "json: invalid character '2', expected ',' or ']' after array element at offset 3"},
      {R"({"a" 1})", "json: invalid character '1', expected ':' after member name at offset 5"},
      {R"({"a":1,})", "json: invalid character '}', expected a member name at offset 7"},
      {R"({"a":1 "b":2})", "json: invalid character '\"', expected ',' or '}' after member value at offset 7"},
      {"{1:2}", "json: invalid character '1', expected a member name at offset 1"},
      {"[1}", "json: invalid character '}', expected ',' or ']' after array element at offset 2"},
      {"[01]", "json: invalid character '1', expected ',' or ']' after array element at offset 2"},
      {"[-]", "json: invalid number at offset 1"},
      {"[1.]", "json: invalid number at offset 1"},
      {"[.5]", "json: invalid character '.', expected a value at offset 1"},
      {"[1e+]", "json: invalid number at offset 1"},
      {"[+1]", "json: invalid character '+', expected a value at offset 1"},
      {"[tru]", "json: invalid literal at offset 1"},
      {"[nul", "json: invalid literal at offset 1"},
      {"\"a\tb\"", "json: control character byte 0x09 in string at offset 2"},
      {R"("a\x")", "json: invalid escape in string at offset 2"},
      {R"("\u12g4")", "json: invalid escape in string at offset 1"},
      {R"("\u12)", "json: unterminated string at offset 0"},
      {R"(["abc)", "json: unterminated string at offset 1"},
      {"[1,", "json: unexpected end of input at offset 3"},
      {"\xEF\xBB\xBF{}", "json: invalid character byte 0xef, expected a value at offset 0"},
      {"[\x01]", "json: invalid character byte 0x01, expected a value at offset 1"},
  };
  for (const auto& [input, expected] : cases) {
    Tokenizer tokens(input);
    std::string error;
    for (;;) {
      auto token = tokens.next();
      if (!token) {
        error = token.error().text();
        // The error is sticky.
        auto again = tokens.next();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().text(), error);
        break;
      }
      if (!*token) break;
    }
    // An input that ends cleanly leaves error empty, so a case that expects an error fails
    // visibly.
    EXPECT_EQ(error, expected) << input;
  }
}

TEST(JsonTokenizer, TracksDepthNamesAndWhatFollows) {
  Tokenizer tokens(R"({"k":["v",{}]} )");
  struct Step {
    TokenKind kind;
    bool name;
    size_t depth;
    bool more;  // after the token
  };
  // depth counts the containers open after the token. more is true when another item follows in
  // the current container: after "v" a comma follows, so it is true, but the inner {} is empty, so
  // it is false.
  const Step steps[] = {
      {TokenKind::beginObject, false, 1, true}, {TokenKind::string, true, 1, true},
      {TokenKind::beginArray, false, 2, true},  {TokenKind::string, false, 2, true},
      {TokenKind::beginObject, false, 3, false}, {TokenKind::endObject, false, 2, false},
      {TokenKind::endArray, false, 1, false},   {TokenKind::endObject, false, 0, false},
  };
  for (const Step& step : steps) {
    auto token = tokens.next();
    ASSERT_TRUE(token && *token);
    EXPECT_EQ((*token)->kind, step.kind);
    EXPECT_EQ(tokens.atMemberName(), step.name);
    EXPECT_EQ(tokens.depth(), step.depth);
    EXPECT_EQ(tokens.more(), step.more);
    // offset() sits just past the token's raw bytes.
    EXPECT_EQ(tokens.offset(), (*token)->offset + (*token)->raw.size());
    // Only a single space trails the value, so this holds exactly when depth is back to 0.
    EXPECT_EQ(tokens.onlyWhitespaceRemains(), step.depth == 0);
  }
  auto end = tokens.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_TRUE(tokens.onlyWhitespaceRemains());

  // The third next() is empty because the value is done, but the leftover "x" makes
  // onlyWhitespaceRemains false, so trailing text can still be detected.
  Tokenizer trailing("{} x");
  ASSERT_TRUE(trailing.next());
  ASSERT_TRUE(trailing.next());
  EXPECT_FALSE(*trailing.next());
  EXPECT_FALSE(trailing.onlyWhitespaceRemains());
}

TEST(JsonTokenizer, RefusesNestingBeyondTheLimit) {
  // maxDepth opening brackets nest exactly to the limit and must parse. One more must fail at
  // offset 10000, the byte of the extra "[".
  const std::string deepest(maxDepth, '[');
  const std::string balanced = deepest + std::string(maxDepth, ']');
  Tokenizer ok(balanced);
  while (true) {
    auto token = ok.next();
    ASSERT_TRUE(token) << token.error().text();
    if (!*token) break;
  }
  const std::string tooDeepText = deepest + "[";
  Tokenizer tooDeep(tooDeepText);
  std::optional<std::string> error;
  // maxDepth + 1 calls are enough to reach the extra bracket.
  for (size_t i = 0; i <= maxDepth && !error; ++i) {
    auto token = tooDeep.next();
    if (!token) error = token.error().text();
  }
  EXPECT_EQ(error, "json: nesting deeper than 10000 levels at offset 10000");
}

TEST(JsonTokenizer, SkipAndCaptureTakeWholeValues) {
  // skipValue consumes the nested object and leaves depth at the outer object's 1. captureValue
  // returns the value's raw span with its inner spacing, and also works for a scalar such as 7.
  const std::string_view input = R"({"skip":{"a":[1,{"b":null}]} ,"raw": [ 1 , "x" ] ,"n":7})";
  Tokenizer tokens(input);
  ASSERT_TRUE(tokens.next());  // {
  ASSERT_TRUE(tokens.next());  // "skip"
  auto skipped = tokens.next();
  ASSERT_TRUE(skipped && *skipped);
  ASSERT_TRUE(skipValue(tokens, **skipped));
  EXPECT_EQ(tokens.depth(), 1u);
  ASSERT_TRUE(tokens.next());  // "raw"
  auto raw = tokens.next();
  ASSERT_TRUE(raw && *raw);
  auto captured = captureValue(tokens, **raw);
  ASSERT_TRUE(captured);
  EXPECT_EQ(*captured, R"([ 1 , "x" ])");
  ASSERT_TRUE(tokens.next());  // "n"
  auto seven = tokens.next();
  ASSERT_TRUE(seven && *seven);
  EXPECT_EQ(*captureValue(tokens, **seven), "7");

  Tokenizer broken(R"([{"a":1,}])");
  ASSERT_TRUE(broken.next());
  auto inner = broken.next();
  // The trailing comma inside the skipped object surfaces as a failure from skipValue.
  EXPECT_FALSE(skipValue(broken, **inner));
}

TEST(JsonTokenizer, UnquoteDecodesEscapesAndReplacesInvalidText) {
  // Invalid UTF-8 becomes one U+FFFD per offending byte: the truncated E2 82 gives two, and F4 90
  // 80 80 gives four. A lone or inverted surrogate escape gives one each.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},                // surrogate pair
      {R"("\ud83d")", "\xEF\xBF\xBD"},                          // lone high
      {R"("\ude00x")", "\xEF\xBF\xBDx"},                        // lone low
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},                // high then ordinary escape
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // inverted pair
      {R"("\u0000")", std::string_view("\0", 1)},
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},                   // invalid byte
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // truncated: one per byte
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\"\xF0\x9F\x98\x80 \xEF\xBF\xBD\"", "\xF0\x9F\x98\x80 \xEF\xBF\xBD"},
  };
  for (const auto& [raw, expected] : cases) {
    auto text = unquote(raw);
    ASSERT_TRUE(text) << raw << ": " << text.error().text();
    EXPECT_EQ(*text, expected) << raw;
  }
  // Refused inputs: a missing closing quote, a byte after the closing quote, no quotes, a bad
  // escape, a raw newline, and an unescaped inner quote.
  for (std::string_view bad : {R"("a)", R"("a" )", R"(a)", R"("\x")", "\"\n\"", R"("a""b")"}) {
    EXPECT_FALSE(unquote(bad)) << bad;
  }
}

}  // namespace
}  // namespace foundation::json
