/*
 * Checks the reflective JSON layer. Each test struct lists its members in a templated
 * describe(V&), which calls the visitor with a name, a field and optionally omitEmpty, so one
 * method serves both encode and decode. The writing tests pin member order, the omission of empty
 * members, escaping, number text and the verbatim output of Raw and Number. The reading tests pin
 * first-value decoding, exact-then-folded name matching, repeated members, null handling, integer
 * ranges, type errors with their messages, unknown members and round trips through parse and
 * decodeValue.
 */
#include <gtest/gtest.h>

#include "foundation/json/json.hpp"

namespace foundation::json {
namespace {

struct Pending {
  std::string generation;
  int32_t attempts = 0;
  template <class V>
  void describe(V& v) {
    v("generation", generation);
    // With omitEmpty, a Pending whose attempts is zero is written with generation alone, as the
    // writing tests expect.
    v("attempts", attempts, omitEmpty);
  }
};

// Holds one member of each common kind. Only pending is omitEmpty, so an empty Record still writes
// every other member, including its empty list, map and byte string.
struct Record {
  int64_t schema = 0;
  std::string target;
  std::optional<Pending> pending;
  std::vector<std::string> args;
  std::map<std::string, int> counts;
  // Bytes is written as base64 text: {0xFF, 0x00, 0x10} is 24 bits, split into six-bit groups 63,
  // 48, 0 and 16, which give "/wAQ".
  Bytes key;
  bool enabled = false;
  double ratio = 0;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("target", target);
    v("pending", pending, omitEmpty);
    v("args", args);
    v("counts", counts);
    v("key", key);
    v("enabled", enabled);
    v("ratio", ratio);
  }
};

// Every member is omitEmpty and each supported kind appears once. A default-constructed value must
// encode as "{}", and a filled one shows what counts as non-empty.
struct AllOmitted {
  std::string text;
  int64_t number = 0;
  uint8_t small = 0;
  bool flag = false;
  double real = 0;
  // An optional counts as empty only when disengaged; a held zero is still written.
  std::optional<int> maybe;
  std::vector<int> list;
  std::map<std::string, std::string> map;
  Bytes bytes;
  Value any;
  Raw raw;
  Number literal;
  template <class V>
  void describe(V& v) {
    v("text", text, omitEmpty);
    v("number", number, omitEmpty);
    v("small", small, omitEmpty);
    v("flag", flag, omitEmpty);
    v("real", real, omitEmpty);
    v("maybe", maybe, omitEmpty);
    v("list", list, omitEmpty);
    v("map", map, omitEmpty);
    v("bytes", bytes, omitEmpty);
    v("any", any, omitEmpty);
    v("raw", raw, omitEmpty);
    v("literal", literal, omitEmpty);
  }
};

// absent lacks omitEmpty, so a disengaged optional is written as null instead of being left out.
struct Outer {
  std::vector<Pending> items;
  std::optional<Pending> absent;
  template <class V>
  void describe(V& v) {
    v("items", items);
    v("absent", absent);
  }
};

// key and s each have a non-ASCII letter that case-folds onto them. upper and Upper differ only in
// case, so one JSON name can fold onto two members.
struct Names {
  std::string key;
  std::string s;
  std::string upper;
  std::string Upper;
  template <class V>
  void describe(V& v) {
    v("key", key);
    v("s", s);
    v("upper", upper);
    v("Upper", Upper);
  }
};

// Every member starts non-empty, so the null test can tell which kinds a JSON null leaves as they
// were and which it clears.
struct Defaults {
  int64_t number = 7;
  std::string text = "kept";
  bool flag = true;
  Pending nested{"kept", 1};
  std::optional<int> maybe = 1;
  std::vector<int> list{1};
  std::map<std::string, int> map{{"a", 1}};
  Bytes bytes{1};
  Value any = Value::integer(1);
  Raw raw{"1"};
  Number literal{"1"};
  template <class V>
  void describe(V& v) {
    v("number", number);
    v("text", text);
    v("flag", flag);
    v("nested", nested);
    v("maybe", maybe);
    v("list", list);
    v("map", map);
    v("bytes", bytes);
    v("any", any);
    v("raw", raw);
    v("literal", literal);
  }
};

// Raw keeps the exact source text of a member, Number the literal text of a number, and Value a
// parsed tree.
struct Envelope {
  std::string kind;
  Raw payload;
  Number sequence;
  Value extra;
  template <class V>
  void describe(V& v) {
    v("kind", kind);
    v("payload", payload);
    v("sequence", sequence);
    v("extra", extra);
  }
};

// Wraps a single integer member named "n", so readInteger can check the range rules for each width
// T.
template <class T>
struct IntegerHolder {
  T value{};
  template <class V>
  void describe(V& v) {
    v("n", value);
  }
};

// ------------------------------------------------------------------ writing

TEST(JsonWrite, MembersInFieldOrderWithEmptyContainersAndNull) {
  // Members come out in describe order, not sorted. pending is disengaged and omitEmpty, so it is
  // missing, while the empty args, counts and key are still written.
  Record record;
  EXPECT_EQ(encode(record),
            R"({"schema":0,"target":"","args":[],"counts":{},"key":"","enabled":false,"ratio":0})");
  record.schema = 1;
  record.target = "darwin-amd64";
  record.pending = Pending{"abc", 0};
  record.args = {"--launch", ""};
  // The keys are given as b then a, but std::map keeps them sorted, so "a" is written first.
  record.counts = {{"b", 2}, {"a", 1}};
  record.key = Bytes{0xFF, 0x00, 0x10};
  record.enabled = true;
  record.ratio = 0.5;
  // attempts is zero and omitEmpty, so pending carries only generation.
  EXPECT_EQ(encode(record), R"({"schema":1,"target":"darwin-amd64","pending":{"generation":"abc"},)"
                            R"("args":["--launch",""],"counts":{"a":1,"b":2},"key":"/wAQ","enabled":true,)"
                            R"("ratio":0.5})");
}

TEST(JsonWrite, OmitEmptyLeavesOutEveryEmptyKind) {
  AllOmitted empty;
  EXPECT_EQ(encode(empty), "{}");
  AllOmitted full;
  full.text = "t";
  full.number = -1;
  full.small = 1;
  full.flag = true;
  full.real = 0.25;
  full.maybe = 0;  // present, even though zero
  full.list = {0};
  full.map = {{"", ""}};
  full.bytes = Bytes{0};
  // A Value holding false is not empty; only the default null Value is left out.
  full.any = Value::boolean(false);
  // Raw text is copied verbatim, with its inner space.
  full.raw = Raw{"[1, 2]"};
  // The Number text is written as given, not normalised to 1000.
  full.literal = Number{"1.0e3"};
  EXPECT_EQ(encode(full), R"({"text":"t","number":-1,"small":1,"flag":true,"real":0.25,"maybe":0,"list":[0],)"
                          R"("map":{"":""},"bytes":"AA==","any":false,"raw":[1, 2],"literal":1.0e3})");
}

TEST(JsonWrite, FreeFormMapsSortByKeyBytes) {
  const std::map<std::string, Value> event = {
      {"event", Value::string("error")},
      {"Zeta", Value::integer(1)},
      {"\xC3\xA9", Value::integer(2)},  // é sorts after every ASCII key
      {"alpha", Value::integer(3)},
      {"a", Value::integer(4)},
  };
  // Keys sort by byte value. 'Z' (0x5A) comes before 'a' (0x61), "a" before "alpha" because it is
  // a prefix, and the two-byte key comes last because its lead byte 0xC3 exceeds every ASCII byte.
  EXPECT_EQ(encode(event), "{\"Zeta\":1,\"a\":4,\"alpha\":3,\"event\":\"error\",\"\xC3\xA9\":2}");
}

TEST(JsonWrite, EscapesByTheRules) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA", "\"\\u2028|\\u2029|\xE2\x80\xAA\""},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\"\\/", R"("\"\\/")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      // Invalid UTF-8: every byte that begins no valid sequence becomes the
      // character U+FFFD itself, never an escape.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  // Each case goes through both the std::string writer and the Value string writer, so both follow
  // the same rules. In the invalid cases, the cut-off sequence yields two replacement characters,
  // the surrogate form three and the overlong form two.
  for (const auto& [text, written] : cases) {
    EXPECT_EQ(encode(std::string(text)), written);
    EXPECT_EQ(encode(Value::string(std::string(text))), written);
  }
}

TEST(JsonWrite, NumbersInDecimalAndShortestText) {
  EXPECT_EQ(encode(int64_t{INT64_MIN}), "-9223372036854775808");
  EXPECT_EQ(encode(uint64_t{UINT64_MAX}), "18446744073709551615");
  EXPECT_EQ(encode(int8_t{-128}), "-128");
  // Doubles use the shortest text that reads back to the same value. An exponent is used from 1e21
  // up and below 1e-6, so 1e20 and 0.000001 stay plain, and negative zero keeps its sign.
  const std::pair<double, std::string_view> doubles[] = {
      {0.1, "0.1"},   {1.0 / 3, "0.3333333333333333"}, {100, "100"},     {-0.0, "-0"},
      {1e21, "1e+21"}, {1e20, "100000000000000000000"}, {1e-7, "1e-7"}, {0.000001, "0.000001"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& [value, text] : doubles) {
    EXPECT_EQ(encode(value), text);
    // back starts at 1, which no case equals, so a decode that did not write it would fail the
    // check.
    double back = 1;
    ASSERT_TRUE(decode(encode(value), back));
    EXPECT_EQ(back, value);
  }
}

TEST(JsonWrite, NestedStructInListAndOptionalNull) {
  // The second item's zero attempts is omitted, and the disengaged absent becomes null.
  Outer outer{{{"g1", 2}, {"g2", 0}}, std::nullopt};
  EXPECT_EQ(encode(outer), R"({"items":[{"generation":"g1","attempts":2},{"generation":"g2"}],"absent":null})");
}

TEST(JsonWrite, EmptyRawIsNullAndInvalidNumberTextIsZero) {
  const std::map<std::string, Raw> raws = {{"empty", Raw{}}, {"kept", Raw{" {\"a\" : 1} "}}};
  // An empty Raw is written as null; a non-empty one is written verbatim, with its surrounding
  // spaces.
  EXPECT_EQ(encode(raws), R"({"empty":null,"kept": {"a" : 1} })");
  const std::vector<Number> numbers = {Number{}, Number{"1.5e-3"}, Number{"01"}, Number{"NaN"}};
  // Number text that is not a valid JSON number, whether empty, with a leading zero or NaN, is
  // written as 0.
  EXPECT_EQ(encode(numbers), "[0,1.5e-3,0,0]");
  // Floats use the shortest text at float precision, so 0.1f gives "0.1" rather than its longer
  // double expansion, and 16777216 (2^24) stays a whole number.
  EXPECT_EQ(encode(std::vector<float>{0.1f, 16777216.0f}), "[0.1,16777216]");
}

// ------------------------------------------------------------------ reading

TEST(JsonRead, DecodesOnlyTheFirstValue) {
  Record record;
  // Only the first value is read, and a second value or trailing garbage after it is ignored. A
  // syntax error inside that value fails, as do an unclosed object, a missing comma between items
  // and empty input.
  ASSERT_TRUE(decode(R"({"schema":3} {"schema":4})", record));
  EXPECT_EQ(record.schema, 3);
  ASSERT_TRUE(decode(R"({"schema":5}garbage[)", record));
  EXPECT_EQ(record.schema, 5);
  EXPECT_FALSE(decode(R"({"schema":6,})", record));  // a syntax error inside the value fails
  EXPECT_FALSE(decode(R"({"schema":6)", record));
  EXPECT_FALSE(decode(R"({"args":["a" "b"]})", record));
  EXPECT_FALSE(decode("", record));
}

TEST(JsonRead, MatchesNamesExactlyThenCaseInsensitively) {
  struct Case {
    std::string_view input;
    std::string_view key, s, upper, Upper;
  };
  const Case cases[] = {
      {R"({"key":"a"})", "a", "", "", ""},
      {R"({"KEY":"a"})", "a", "", "", ""},
      {"{\"\xE2\x84\xAA" "ey\":\"kelvin\"}", "kelvin", "", "", ""},  // U+212A
      {"{\"\\u212aEY\":\"kelvin\"}", "kelvin", "", "", ""},
      {"{\"\xC5\xBF\":\"long\"}", "", "long", "", ""},               // U+017F
      {R"({"S":"x"})", "", "x", "", ""},
      {"{\"k\xC3\xA9y\":\"no\"}", "", "", "", ""},                   // other letters never fold
      // An exact name wins over a folded one, whatever the field order.
      {R"({"Upper":"exact"})", "", "", "", "exact"},
      {R"({"upper":"exact"})", "", "", "exact", ""},
      {R"({"UPPER":"folded"})", "", "", "folded", ""},               // first field that folds
  };
  for (const Case& c : cases) {
    // A fresh Names for each case keeps earlier matches from leaking into later expectations.
    Names names;
    ASSERT_TRUE(decode(c.input, names)) << c.input;
    EXPECT_EQ(names.key, c.key) << c.input;
    EXPECT_EQ(names.s, c.s) << c.input;
    EXPECT_EQ(names.upper, c.upper) << c.input;
    EXPECT_EQ(names.Upper, c.Upper) << c.input;
  }
}

TEST(JsonRead, LastOfRepeatedMembersWinsOutright) {
  Record record;
  // Repeated members overwrite in input order, and a folded name writes the same member. So the
  // exact "target" after "TARGET" wins here, and in the next input the folded "Target" after the
  // exact one wins too: exactness picks a member, not a value.
  ASSERT_TRUE(decode(R"({"target":"a","TARGET":"b","target":"c"})", record));
  EXPECT_EQ(record.target, "c");
  ASSERT_TRUE(decode(R"({"target":"a","Target":"b"})", record));
  EXPECT_EQ(record.target, "b");
  // Nested records, lists and maps are replaced, not merged.
  ASSERT_TRUE(decode(R"({"pending":{"generation":"g","attempts":3},"pending":{"generation":"h"}})", record));
  ASSERT_TRUE(record.pending);
  EXPECT_EQ(record.pending->generation, "h");
  // The second pending replaced the first one whole, so attempts falls back to its default 0
  // instead of keeping 3.
  EXPECT_EQ(record.pending->attempts, 0);
  ASSERT_TRUE(decode(R"({"args":["a","b"],"args":["c"],"counts":{"x":1},"counts":{"y":2}})", record));
  EXPECT_EQ(record.args, std::vector<std::string>{"c"});
  EXPECT_EQ(record.counts, (std::map<std::string, int>{{"y", 2}}));
  // Within a free-form map the last repeated key wins.
  std::map<std::string, int> map;
  ASSERT_TRUE(decode(R"({"k":1,"k":2})", map));
  EXPECT_EQ(map.at("k"), 2);
}

TEST(JsonRead, NullLeavesTheInitialValueAndEmptiesContainers) {
  Defaults d;
  // null leaves scalars and nested structs as initialised, disengages optionals, empties lists,
  // maps and bytes, and nulls a Value. It makes a Raw capture the literal and leaves a Number's
  // text unchanged.
  ASSERT_TRUE(decode(R"({"number":null,"text":null,"flag":null,"nested":null,"maybe":null,"list":null,)"
                     R"("map":null,"bytes":null,"any":null,"raw":null,"literal":null})",
                     d));
  EXPECT_EQ(d.number, 7);
  EXPECT_EQ(d.text, "kept");
  EXPECT_TRUE(d.flag);
  EXPECT_EQ(d.nested.generation, "kept");
  EXPECT_EQ(d.nested.attempts, 1);
  EXPECT_FALSE(d.maybe);
  EXPECT_TRUE(d.list.empty());
  EXPECT_TRUE(d.map.empty());
  EXPECT_TRUE(d.bytes.empty());
  EXPECT_TRUE(d.any.isNull());
  // Raw holds the null literal itself as text, unlike every other kind.
  EXPECT_EQ(d.raw.text, "null");
  EXPECT_EQ(d.literal.text, "1");
  // A top-level null leaves the whole record as it was.
  Record record;
  record.schema = 9;
  ASSERT_TRUE(decode("null", record));
  EXPECT_EQ(record.schema, 9);
}

// Decodes the literal as member "n" of an IntegerHolder<T>. It returns the value in decimal, or
// "error: " plus the message, so each expectation compares one string.
template <class T>
std::string readInteger(std::string_view literal) {
  IntegerHolder<T> holder;
  auto status = decode("{\"n\":" + std::string(literal) + "}", holder);
  if (!status) return "error: " + status.error().text();
  return std::to_string(holder.value);
}

TEST(JsonRead, IntegersMustBeWholeAndInRange) {
  // Each width accepts exactly its own range. Unsigned types refuse "-0", while signed int reads
  // it as 0. A fraction or exponent is refused even when the value is whole, as in 1.0 and 1e2,
  // and strings or booleans are refused with their kind named in the message.
  EXPECT_EQ(readInteger<int64_t>("9223372036854775807"), "9223372036854775807");
  EXPECT_EQ(readInteger<int64_t>("-9223372036854775808"), "-9223372036854775808");
  EXPECT_EQ(readInteger<int64_t>("9223372036854775808"),
            "error: json: number 9223372036854775808 out of range for member \"n\"");
  EXPECT_EQ(readInteger<int64_t>("-9223372036854775809"),
            "error: json: number -9223372036854775809 out of range for member \"n\"");
  EXPECT_EQ(readInteger<uint64_t>("18446744073709551615"), "18446744073709551615");
  EXPECT_EQ(readInteger<uint64_t>("18446744073709551616"),
            "error: json: number 18446744073709551616 out of range for member \"n\"");
  EXPECT_EQ(readInteger<uint64_t>("-1"), "error: json: number -1 out of range for member \"n\"");
  EXPECT_EQ(readInteger<uint64_t>("-0"), "error: json: number -0 out of range for member \"n\"");
  EXPECT_EQ(readInteger<uint64_t>("0"), "0");
  EXPECT_EQ(readInteger<int32_t>("2147483647"), "2147483647");
  EXPECT_EQ(readInteger<int32_t>("-2147483648"), "-2147483648");
  EXPECT_EQ(readInteger<int32_t>("2147483648"), "error: json: number 2147483648 out of range for member \"n\"");
  EXPECT_EQ(readInteger<int32_t>("-2147483649"), "error: json: number -2147483649 out of range for member \"n\"");
  EXPECT_EQ(readInteger<uint32_t>("4294967295"), "4294967295");
  EXPECT_EQ(readInteger<uint32_t>("4294967296"), "error: json: number 4294967296 out of range for member \"n\"");
  EXPECT_EQ(readInteger<uint8_t>("256"), "error: json: number 256 out of range for member \"n\"");
  EXPECT_EQ(readInteger<int>("-0"), "0");
  EXPECT_EQ(readInteger<int64_t>("1.0"), "error: json: number 1.0 is not a whole number for member \"n\"");
  EXPECT_EQ(readInteger<int64_t>("1e2"), "error: json: number 1e2 is not a whole number for member \"n\"");
  EXPECT_EQ(readInteger<int64_t>("1E2"), "error: json: number 1E2 is not a whole number for member \"n\"");
  EXPECT_EQ(readInteger<int64_t>("\"1\""), "error: json: cannot decode string into integer member \"n\"");
  EXPECT_EQ(readInteger<int64_t>("true"), "error: json: cannot decode boolean into integer member \"n\"");
}

TEST(JsonRead, RefusesTypeMismatches) {
  struct Case {
    std::string_view input;
    std::string_view error;
  };
  // Each message names the JSON kind found, the kind of member and the member itself. A bad list
  // element names its list member "args", and a top-level array meets the record as "object
  // value". "Zh==" codes one byte using only the top two bits of 'h' (33, binary 100001), which
  // leaves the low bits 0001 nonzero.
  const Case cases[] = {
      {R"({"target":1})", "json: cannot decode number into text member \"target\""},
      {R"({"target":{}})", "json: cannot decode object into text member \"target\""},
      {R"({"args":"a"})", "json: cannot decode string into list member \"args\""},
      {R"({"args":[1]})", "json: cannot decode number into text member \"args\""},
      {R"({"counts":[]})", "json: cannot decode list into map member \"counts\""},
      {R"({"pending":"x"})", "json: cannot decode string into object member \"pending\""},
      {R"({"enabled":1})", "json: cannot decode number into boolean member \"enabled\""},
      {R"({"ratio":"1"})", "json: cannot decode string into number member \"ratio\""},
      {R"({"ratio":1e999})", "json: number 1e999 out of range for member \"ratio\""},
      {R"({"key":"Zh=="})", "json: invalid byte string for member \"key\": base64: non-zero padding bits"},
      {R"({"key":"Zg"})", "json: invalid byte string for member \"key\": base64: length is not a multiple of four"},
      {R"([])", "json: cannot decode list into object value"},
  };
  for (const Case& c : cases) {
    Record record;
    auto status = decode(c.input, record);
    ASSERT_FALSE(status) << c.input;
    EXPECT_EQ(status.error().text(), c.error) << c.input;
  }
  // A literal too large for a double is refused, as with 1e999 above, but one too small underflows
  // to zero and is accepted.
  double tiny = 1;
  ASSERT_TRUE(decode("1e-999", tiny));
  EXPECT_EQ(tiny, 0.0);
}

TEST(JsonRead, UnknownMembersAreIgnoredOrRefused) {
  // By default, unknown members are skipped however deeply they are nested. With
  // refuseUnknownMembers, the first unknown member fails the decode and is named, whether it is at
  // the top level or inside a nested record.
  const std::string_view input = R"({"schema":2,"extra":{"deep":[1,{"x":null}]},"pending":{"generation":"g","more":1}})";
  Record record;
  ASSERT_TRUE(decode(input, record));
  EXPECT_EQ(record.schema, 2);
  EXPECT_EQ(record.pending->generation, "g");
  Record strict;
  auto refused = decode(input, strict, {.refuseUnknownMembers = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "json: unknown member \"extra\"");
  auto nested = decode(R"({"pending":{"generation":"g","more":1}})", strict, {.refuseUnknownMembers = true});
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text(), "json: unknown member \"more\"");
  // A folded name is a known member; map keys are never unknown.
  EXPECT_TRUE(decode(R"({"SCHEMA":1,"counts":{"any":1}})", strict, {.refuseUnknownMembers = true}));
}

TEST(JsonRead, RawCapturesExactBytesAndWritesThemBack) {
  const std::string_view input =
      "{\"payload\" :  {\"b\" : [1, 2.50],\n \"a\":\"\\u0041\\/<\"}  ,\"sequence\":1.000e+3,\"kind\":\"x\","
      "\"extra\":{\"z\":1,\"z\":2}}";
  Envelope envelope;
  ASSERT_TRUE(decode(input, envelope));
  EXPECT_EQ(envelope.payload.text, "{\"b\" : [1, 2.50],\n \"a\":\"\\u0041\\/<\"}");
  EXPECT_EQ(envelope.sequence.text, "1.000e+3");
  EXPECT_EQ(envelope.extra.members().size(), 2u);
  // Encoding follows describe order, so kind moves to the front, while payload and sequence come
  // out byte for byte.
  EXPECT_EQ(encode(envelope), "{\"kind\":\"x\",\"payload\":{\"b\" : [1, 2.50],\n \"a\":\"\\u0041\\/<\"},"
                              "\"sequence\":1.000e+3,\"extra\":{\"z\":1,\"z\":2}}");
  Envelope scalar;
  // Number refuses a JSON string even when it holds digits, whereas Raw accepts a string and keeps
  // its quotes and escape.
  ASSERT_FALSE(decode(R"({"sequence":"7"})", scalar));
  ASSERT_TRUE(decode(R"({"payload":"a\"b"})", scalar));
  EXPECT_EQ(scalar.payload.text, R"("a\"b")");
}

TEST(JsonRead, StringsDecodeEscapesAndReplaceInvalidText) {
  Record record;
  ASSERT_TRUE(decode("{\"target\":\"\\u00e9\\ud800x\xFF\\n\"}", record));
  EXPECT_EQ(record.target, "\xC3\xA9\xEF\xBF\xBDx\xEF\xBF\xBD\n");
}

TEST(JsonRead, RoundTripsAndDecodesFromParsedValues) {
  Record record;
  record.schema = 1;
  record.target = "t<>&\xE2\x80\xA8";
  record.pending = Pending{"p", 4};
  record.args = {"a", "b"};
  record.counts = {{"x", -1}};
  record.key = Bytes{1, 2, 3, 4};
  record.enabled = true;
  record.ratio = 2.5;
  // Encoding, decoding and encoding again must give identical text, and so must parse followed by
  // decodeValue.
  const std::string text = encode(record);
  Record back;
  ASSERT_TRUE(decode(text, back));
  EXPECT_EQ(encode(back), text);
  auto value = parse(text);
  ASSERT_TRUE(value);
  Record fromValue;
  ASSERT_TRUE(decodeValue(*value, fromValue));
  EXPECT_EQ(encode(fromValue), text);
  // decodeValue honours refuseUnknownMembers in the same way as decode.
  EXPECT_FALSE(decodeValue(Value::object({{"x", Value()}}), fromValue, {.refuseUnknownMembers = true}));
}

}  // namespace
}  // namespace foundation::json
