// The strict reader: shapes it admits and refuses, its budgets at and one
// past every limit, duplicate names, surrogate escapes and trailing content.

#include <gtest/gtest.h>

#include "bootstrap/game_ledger/strict_records/strict_json.hpp"
#include "foundation/crypto/sha256.hpp"

namespace bootstrap::game_ledger::strictjson {
namespace {

// One table row; name only names the generated test and is what a failure prints.
struct ParseCase {
  const char* name;
  std::string input;
  Budget budget;
  // Empty: accepted. "json: " alone: the tokenizer's own syntax error.
  std::string refusal;
};

// A budget loose enough that only the case's content decides. Its fields are bytes, depth and
// tokens, in that order, as the byte-limit cases show with the 7-byte text {"a":1}.
constexpr Budget kWide{1 << 20, 64, 100000};

// Example: levels 3 gives {"a":{"a":{}}}, three objects deep; levels must be at least 1.
std::string nestedObjects(int levels) {  // `levels` objects inside each other
  std::string text;
  for (int i = 1; i < levels; ++i) text += "{\"a\":";
  text += "{}";
  for (int i = 1; i < levels; ++i) text += "}";
  return text;
}

// Example: levels 3 gives {"a":[[]]}, the outer object plus two arrays, so each array counts as
// one level of depth like an object.
std::string nestedArrays(int levels) {  // one object holding levels-1 arrays
  return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class ParseTable : public testing::TestWithParam<ParseCase> {};

// An accepted text must return the SHA-256 of its exact input bytes. The bare "json: " refusal
// only checks that the error text starts with that prefix (rfind at position 0), because the table
// does not fix the tokenizer's wording after it.
TEST_P(ParseTable, AcceptsOrRefusesWithTheFixedMessage) {
  const ParseCase& c = GetParam();
  auto digest = Parse(c.input, c.budget);
  if (c.refusal.empty()) {
    ASSERT_TRUE(digest) << digest.error().text();
    EXPECT_EQ(*digest, foundation::crypto::sha256(c.input));
  } else if (c.refusal == "json: ") {
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().text().rfind("json: ", 0), 0u) << digest.error().text();
  } else {
    ASSERT_FALSE(digest) << "accepted";
    EXPECT_EQ(digest.error().text(), c.refusal);
  }
}

// Copies of the reader's message constants, so each table row can hold its expected text as a
// std::string and compare it with error().text().
const std::string kBounds(kBoundsMessage);
const std::string kTop(kTopLevelMessage);
const std::string kTrail(kTrailingOrInvalidMessage);
const std::string kTokens(kTokenLimitMessage);
const std::string kDepth(kDepthLimitMessage);
const std::string kMember(kMemberMessage);
const std::string kObject(kObjectNotClosedMessage);
const std::string kArray(kArrayNotClosedMessage);

// Byte limits are inclusive: the 7-byte text passes at 7 and fails at 6. A zero byte or depth
// limit, a negative token limit, an empty text and any invalid UTF-8, inside or outside strings,
// all give the bounds message.
INSTANTIATE_TEST_SUITE_P(
    Bounds, ParseTable,
    testing::Values(ParseCase{"empty", "", kWide, kBounds},
                    ParseCase{"exactly_the_byte_limit", "{\"a\":1}", {7, 4, 10}, ""},
                    ParseCase{"one_byte_past_the_limit", "{\"a\":1}", {6, 4, 10}, kBounds},
                    ParseCase{"zero_byte_limit", "{}", {0, 4, 10}, kBounds},
                    ParseCase{"zero_depth_limit", "{}", {10, 0, 10}, kBounds},
                    ParseCase{"negative_token_limit", "{}", {10, 4, -1}, kBounds},
                    ParseCase{"stray_continuation_byte", "{\"a\":\"\x80\"}", kWide, kBounds},
                    ParseCase{"overlong_slash", "{\"a\":\"\xC0\xAF\"}", kWide, kBounds},
                    ParseCase{"encoded_surrogate", "{\"a\":\"\xED\xA0\x80\"}", kWide, kBounds},
                    ParseCase{"above_unicode", "{\"a\":\"\xF4\x90\x80\x80\"}", kWide, kBounds},
                    ParseCase{"cut_sequence_at_end", "{\"a\":1}\xE6\x97", kWide, kBounds},
                    ParseCase{"invalid_utf8_outside_strings", "{\"a\":1} \xFF", kWide, kBounds},
                    ParseCase{"multibyte_text", "{\"\xC3\xA9\":\"\xE6\x97\xA5\xF0\x9F\x98\x80\"}", kWide, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Only a single object is admitted at the top, and a leading byte-order mark counts as content
// that is not one. After the object only spaces, newlines, carriage returns and tabs may follow. A
// trailing comma is a member error in an object but a tokenizer error in an array.
INSTANTIATE_TEST_SUITE_P(
    Shape, ParseTable,
    testing::Values(ParseCase{"top_level_array", "[{}]", kWide, kTop},
                    ParseCase{"top_level_string", "\"{}\"", kWide, kTop},
                    ParseCase{"top_level_number", "12", kWide, kTop},
                    ParseCase{"top_level_null", "null", kWide, kTop},
                    ParseCase{"only_whitespace", "  \n", kWide, kTop},
                    ParseCase{"byte_order_mark", "\xEF\xBB\xBF{}", kWide, kTop},
                    ParseCase{"spaces_and_newlines_after", "{\"a\":1} \n\r\t\n", kWide, ""},
                    ParseCase{"second_object", "{\"a\":1}{\"b\":2}", kWide, kTrail},
                    ParseCase{"stray_character", "{\"a\":1} x", kWide, kTrail},
                    ParseCase{"stray_closing_brace", "{\"a\":1}}", kWide, kTrail},
                    ParseCase{"second_value_after_space", "{} 1", kWide, kTrail},
                    ParseCase{"name_not_a_string", "{1:2}", kWide, kMember},
                    ParseCase{"missing_colon", "{\"a\" 1}", kWide, "json: "},
                    ParseCase{"bad_literal_value", "{\"a\":tru}", kWide, "json: "},
                    ParseCase{"missing_value", "{\"a\":}", kWide, "json: "},
                    ParseCase{"bad_escape_in_value", "{\"a\":\"\\x\"}", kWide, "json: "},
                    ParseCase{"object_cut_short", "{\"a\":1", kWide, kObject},
                    ParseCase{"object_closed_by_bracket", "{\"a\":{\"b\":1]}", kWide, kObject},
                    ParseCase{"array_closed_by_brace", "{\"a\":[1}", kWide, kArray},
                    ParseCase{"array_missing_comma", "{\"a\":[1 2]}", kWide, "json: "},
                    ParseCase{"array_trailing_comma", "{\"a\":[1,]}", kWide, "json: "},
                    ParseCase{"object_trailing_comma", "{\"a\":1,}", kWide, kMember},
                    ParseCase{"every_kind_of_value",
                              "{\"s\":\"x\",\"n\":-1.5e3,\"t\":true,\"f\":false,\"z\":null,\"l\":[1,[],{}],\"o\":{}}",
                              kWide, ""}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    DuplicateNames, ParseTable,
    testing::Values(ParseCase{"same_name_twice", "{\"a\":1,\"a\":2}", kWide, kMember},
                    ParseCase{"second_spelt_with_escape", "{\"a\":1,\"\\u0061\":2}", kWide, kMember},
                    ParseCase{"first_spelt_with_upper_hex_escape", "{\"\\u004A\":1,\"J\":2}", kWide, kMember},
                    ParseCase{"pair_escape_and_plain_emoji", "{\"\xF0\x9F\x98\x80\":1,\"\\ud83d\\ude00\":2}", kWide,
                              kMember},
                    ParseCase{"escaped_solidus", "{\"a/b\":1,\"a\\/b\":2}", kWide, kMember},
                    ParseCase{"twice_in_a_nested_object", "{\"x\":{\"a\":1,\"b\":2,\"a\":3}}", kWide, kMember},
                    ParseCase{"same_name_in_two_objects", "{\"a\":{\"a\":1},\"b\":{\"a\":2}}", kWide, ""},
                    ParseCase{"same_name_in_sibling_array_objects", "{\"l\":[{\"a\":1},{\"a\":1}]}", kWide, ""},
                    ParseCase{"names_differing_in_case", "{\"a\":1,\"A\":2}", kWide, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A lone or unpaired surrogate escape, or one with fewer than four hex digits, gives the bounds
// message. This check comes before the top-level shape check, as the array case shows. A doubled
// backslash makes the following u plain text.
INSTANTIATE_TEST_SUITE_P(
    Surrogates, ParseTable,
    testing::Values(ParseCase{"pair_for_grinning_face", "{\"a\":\"\\ud83d\\ude00\"}", kWide, ""},
                    ParseCase{"pair_in_upper_case_hex", "{\"a\":\"\\uD83D\\uDE00\"}", kWide, ""},
                    ParseCase{"pair_in_a_member_name", "{\"\\uD83D\\uDE00\":1}", kWide, ""},
                    ParseCase{"lone_low_surrogate", "{\"a\":\"\\uDE00\"}", kWide, kBounds},
                    ParseCase{"high_surrogate_at_string_end", "{\"a\":\"\\uD83D\"}", kWide, kBounds},
                    ParseCase{"high_surrogate_then_plain_character", "{\"a\":\"\\uD83Dx\"}", kWide, kBounds},
                    ParseCase{"high_surrogate_then_escaped_letter", "{\"a\":\"\\uD83D\\u0041\"}", kWide, kBounds},
                    ParseCase{"two_high_surrogates", "{\"a\":\"\\uD83D\\uD83D\"}", kWide, kBounds},
                    ParseCase{"fewer_than_four_hex_digits", "{\"a\":\"\\u12\"}", kWide, kBounds},
                    ParseCase{"bad_surrogate_refused_before_shape", "[\"\\uDE00\"]", kWide, kBounds},
                    ParseCase{"escaped_backslash_before_u", "{\"a\":\"\\\\uD800\"}", kWide, ""},
                    ParseCase{"ordinary_escapes", "{\"a\":\"\\u00e9\\u00E9\\n\\\"\\\\\"}", kWide, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A depth of 16 admits 16 nested levels, objects or arrays, and refuses 17. As the table counts
// them, {"a":1} takes four tokens (brace, name, value, brace) and {"a":[1,2]} takes seven. The
// message names the token that went over: a closing brace or bracket gives its not-closed message,
// a value the token limit and a name the member message.
INSTANTIATE_TEST_SUITE_P(
    DepthAndTokens, ParseTable,
    testing::Values(ParseCase{"sixteen_objects_deep", nestedObjects(16), {4096, 16, 8192}, ""},
                    ParseCase{"seventeen_objects_deep", nestedObjects(17), {4096, 16, 8192}, kDepth},
                    ParseCase{"sixteen_levels_with_arrays", nestedArrays(16), {4096, 16, 8192}, ""},
                    ParseCase{"seventeen_levels_with_arrays", nestedArrays(17), {4096, 16, 8192}, kDepth},
                    ParseCase{"closing_inside_too_deep", "{\"a\":[]}", {4096, 1, 8192}, kDepth},
                    ParseCase{"empty_object_two_tokens", "{}", {16, 4, 2}, ""},
                    ParseCase{"empty_object_one_token", "{}", {16, 4, 1}, kObject},
                    ParseCase{"member_exactly_four_tokens", "{\"a\":1}", {16, 4, 4}, ""},
                    ParseCase{"closing_brace_past_limit", "{\"a\":1}", {16, 4, 3}, kObject},
                    ParseCase{"value_past_limit", "{\"a\":1}", {16, 4, 2}, kTokens},
                    ParseCase{"name_past_limit", "{\"a\":1}", {16, 4, 1}, kMember},
                    ParseCase{"array_element_past_limit", "{\"a\":[1,2]}", {64, 4, 4}, kTokens},
                    ParseCase{"array_closing_past_limit", "{\"a\":[1,2]}", {64, 4, 5}, kArray},
                    ParseCase{"array_exactly_seven_tokens", "{\"a\":[1,2]}", {64, 4, 7}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The digest is taken over the raw bytes, not a normalized form, so whitespace alone changes it.
TEST(Parse, DigestCoversTheExactBytesWhitespaceIncluded) {
  auto compact = Parse("{\"a\":1}", kWide);
  auto spaced = Parse("{ \"a\" : 1 }\n", kWide);
  ASSERT_TRUE(compact && spaced);
  EXPECT_NE(*compact, *spaced);
  EXPECT_EQ(foundation::crypto::hex(*spaced), foundation::crypto::sha256Hex("{ \"a\" : 1 }\n"));
}

TEST(Parse, ObjectsWithManyMembersFindTheLateDuplicate) {
  // Past the in-order search the seen names are indexed; the duplicate must
  // still be found, also through an escape.
  std::string text = "{";
  // 5000 members, each followed by a comma, so both variants below need only append a last member
  // and the closing brace.
  for (int i = 0; i < 5000; ++i) text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const std::string unique = text + "\"last\":0}";
  // The last name escapes its first letter and so decodes to m4321, a name used thousands of
  // members earlier.
  const std::string repeated = text + "\"\\u006d4321\":0}";
  ASSERT_TRUE(Parse(unique, kWide)) << Parse(unique, kWide).error().text();
  auto refused = Parse(repeated, kWide);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kMember);
}

// ---------------------------------------------------------------- the ledger's budgets

struct NamedBudget {
  const char* name;
  Budget budget;
};

class LedgerBudgets : public testing::TestWithParam<NamedBudget> {};

// An object of exactly `bytes` bytes: one string member padded out.
std::string ofLength(size_t bytes) {
  // The prefix {"p":" is 6 bytes and the closing "} is 2 more, so bytes must be at least 8;
  // example: 10 gives {"p":"xx"}.
  std::string text = "{\"p\":\"";
  text.append(bytes - text.size() - 2, 'x');
  return text + "\"}";
}

// An object that takes exactly `tokens` tokens: {"a":[0,0,...]}.
std::string ofTokens(int64_t tokens) {
  // Brace, name, bracket, closing bracket and closing brace make 5 tokens, and each 0 adds one
  // more, so tokens must be at least 5; example: 7 gives {"a":[0,0]}.
  std::string text = "{\"a\":[";
  for (int64_t i = 0; i < tokens - 5; ++i) text += i == 0 ? "0" : ",0";
  return text + "]}";
}

TEST_P(LedgerBudgets, AcceptAtAndRefuseOnePastEachLimit) {
  const Budget b = GetParam().budget;
  // Four times the byte limit, so the byte limit does not get in the way of the token checks,
  // whose texts grow with the token count.
  const Budget roomy{b.bytes * 4, b.depth, b.tokens};

  EXPECT_TRUE(Parse(ofLength(static_cast<size_t>(b.bytes)), b));
  auto tooLong = Parse(ofLength(static_cast<size_t>(b.bytes) + 1), b);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text(), kBounds);

  EXPECT_TRUE(Parse(nestedObjects(static_cast<int>(b.depth)), b));
  // The at-limit case uses objects and the one-past case uses arrays, so both container kinds meet
  // the depth check.
  auto tooDeep = Parse(nestedArrays(static_cast<int>(b.depth) + 1), b);
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().text(), kDepth);

  auto atLimit = Parse(ofTokens(b.tokens), roomy);
  EXPECT_TRUE(atLimit) << atLimit.error().text();
  // One more 0 keeps every token up to the closing bracket within the limit and pushes only the
  // final brace past it.
  auto pastLimit = Parse(ofTokens(b.tokens + 1), roomy);
  ASSERT_FALSE(pastLimit);
  EXPECT_EQ(pastLimit.error().text(), kObject);  // the closing brace is the token too many
}

// Every ledger budget must behave like the table above: accepted exactly at each limit and refused
// one past it.
INSTANTIATE_TEST_SUITE_P(Table, LedgerBudgets,
                         testing::Values(NamedBudget{"draft_records", kDraftRecordBudget},
                                         NamedBudget{"journal_records", kJournalRecordBudget},
                                         NamedBudget{"game_trust", kGameTrustBudget},
                                         NamedBudget{"generation_manifest", kGenerationManifestBudget},
                                         NamedBudget{"lease_file", kLeaseFileBudget},
                                         NamedBudget{"runtime_admission", kRuntimeAdmissionBudget},
                                         NamedBudget{"library_image", kLibraryImageBudget}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the pieces

TEST(Next, CountsEveryTokenAndStopsExactlyAtTheLimit) {
  // With a limit of three tokens, as the loop shows, each successful next() raises counter by one.
  StrictWalk walk("{\"a\":[1]}", 8, 3);
  for (int taken = 1; taken <= 3; ++taken) {
    auto token = next(walk);
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_EQ(walk.counter, taken);
  }
  // The fourth call is refused with the token-limit message and the counter stays at 3, so a
  // refused token is not counted.
  auto refused = next(walk);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kTokens);
  EXPECT_EQ(walk.counter, 3);
}

// index is where the four digits should start; four says whether four hex digits were found there,
// and value is only checked when they were.
struct QuadCase {
  std::string data;
  size_t index;
  uint16_t value;
  bool four;
};

// These are refused: fewer than four characters left ("12", "411" from index 2, an index past the
// end), a non-hex character, and a sign. Upper, lower and mixed case are all read.
TEST(HexQuad, ReadsFourDigitsOfEitherCaseInsideTheData) {
  const QuadCase cases[] = {
      {"0041", 0, 0x0041, true},  {"xx00e9", 2, 0x00E9, true}, {"DeAd", 0, 0xDEAD, true},
      {"ffff", 0, 0xFFFF, true},  {"12", 0, 0, false},         {"12g4", 0, 0, false},
      {"00411", 2, 0, false},     {"0041", 5, 0, false},       {"-041", 0, 0, false},
  };
  for (const QuadCase& c : cases) {
    const auto [value, four] = hexQuad(c.data, c.index);
    EXPECT_EQ(four, c.four) << c.data << " at " << c.index;
    if (c.four) {
      EXPECT_EQ(value, c.value) << c.data;
    }
  }
}

TEST(ValidSurrogateEscapes, JudgesEscapesOnlyInsideStrings) {
  const std::pair<std::string, bool> cases[] = {
      {"\"\\ud83d\\ude00\"", true},
      {"\"\\ude00\"", false},
      {"\"\\ud83d\"", false},
      {"\"\\ud83d", false},
      {"\"\\", false},
      {"\"\\u00\"", false},
      {"\"\\u00zz\"", false},
      {"\\ud800 outside any string", true},
      {"\"\\\"\\ud800\"", false},  // an escaped quote does not end the string
      {"\"a\" \\ud800 \"b\"", true},
      {"\"\\\\\" \"\\udc00\"", false},
      // Long inputs go through the block scan: place the fault past it and
      // across a block boundary.
      {"\"" + std::string(100, 'x') + "\\ud83d\\ude00" + std::string(100, 'y') + "\"", true},
      {"\"" + std::string(58, 'x') + "\\ud83d\\ude00\\udc00" + std::string(100, 'y') + "\"", false},
      {"\"" + std::string(60, 'x') + "\\ud83d\\u0041" + std::string(100, 'y') + "\"", false},
      {std::string(63, ' ') + "\"\\ud800\"" + std::string(80, ' '), false},
      {"\"" + std::string(62, 'q') + "\"\\udc00" + std::string(80, ' '), true},
  };
  for (const auto& [data, valid] : cases) EXPECT_EQ(validSurrogateEscapes(data), valid) << data;
}

// Digests are exactly 64 lowercase hex characters. Identifiers refuse version 5 and a c in the
// variant position. Placement keys accept content: and launcher:, and refuse a capitalized or
// unknown prefix, a 63-character digest and two stacked prefixes.
TEST(Patterns, MatchTheLedgerShapes) {
  const std::string digest(64, 'a');
  EXPECT_TRUE(kDigestPattern(digest));
  EXPECT_FALSE(kDigestPattern(std::string(64, 'A')));
  EXPECT_FALSE(kDigestPattern(digest + "0"));
  EXPECT_TRUE(kIdentifierPattern("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"));
  EXPECT_FALSE(kIdentifierPattern("0a1b2c3d-4e5f-5a6b-8c7d-9e0f1a2b3c4d"));  // version 5
  EXPECT_FALSE(kIdentifierPattern("0a1b2c3d-4e5f-4a6b-cc7d-9e0f1a2b3c4d"));  // wrong variant
  EXPECT_TRUE(kPlacementKeyPattern("content:" + digest));
  EXPECT_TRUE(kPlacementKeyPattern("launcher:" + digest));
  EXPECT_FALSE(kPlacementKeyPattern("Content:" + digest));
  EXPECT_FALSE(kPlacementKeyPattern("extra:" + digest));
  EXPECT_FALSE(kPlacementKeyPattern("runtime:" + digest.substr(1)));
  EXPECT_FALSE(kPlacementKeyPattern("runtime:content:" + digest));
}

}  // namespace
}  // namespace bootstrap::game_ledger::strictjson
