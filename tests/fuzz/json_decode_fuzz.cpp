// Any input decoded into a record with every supported member type: a
// successful read writes back to text that reads back to the same bytes, and
// the strict option never accepts what the lenient one refuses.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/json/json.hpp"

namespace json = foundation::json;

namespace {

// Aborts instead of returning, so the fuzzer records any broken property as a crash together with
// the input that caused it.
void check(bool condition) {
  if (!condition) std::abort();
}

// Nested member type: a required string, a small unsigned integer and an optional signed integer,
// the last two left out of the written text when empty.
struct Inner {
  std::string name;
  uint8_t level = 0;
  std::optional<int32_t> limit;
  template <class V>
  void describe(V& v) {
    v("name", name);
    v("level", level, json::omitEmpty);
    v("limit", limit, json::omitEmpty);
  }
};

// One member of each kind the decoder supports, so a single input reaches all of them; the
// omitEmpty members may be absent from the text, the others are always written.
struct Record {
  int64_t schema = 0;
  uint64_t size = 0;
  bool flag = false;
  double ratio = 0;
  std::string text;
  json::Bytes bytes;
  std::vector<Inner> items;
  std::map<std::string, std::vector<int16_t>> table;
  std::optional<Inner> inner;
  json::Value any;
  json::Raw raw;
  json::Number literal;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("size", size, json::omitEmpty);
    v("flag", flag);
    v("ratio", ratio, json::omitEmpty);
    v("text", text);
    v("bytes", bytes, json::omitEmpty);
    v("items", items);
    v("table", table, json::omitEmpty);
    v("inner", inner);
    v("any", any, json::omitEmpty);
    v("raw", raw);
    v("literal", literal, json::omitEmpty);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Record record;
  // The same input is decoded twice; refusing unknown members can only narrow what is accepted, so
  // a strict success without a lenient one aborts.
  const bool lenient = json::decode(input, record).has_value();
  Record strictRecord;
  const bool strict = json::decode(input, strictRecord, {.refuseUnknownMembers = true}).has_value();
  if (strict) check(lenient);
  if (!lenient) return 0;

  // The written text holds only described members, so it must pass even the strict decode, and
  // writing the second record must give the same bytes.
  const std::string written = json::encode(record);
  Record again;
  check(json::decode(written, again, {.refuseUnknownMembers = true}).has_value());
  check(json::encode(again) == written);

  // Whatever the typed decoder accepted must also parse as a generic value that decodes into the
  // same record type.
  auto value = json::parse(input);
  check(value.has_value());
  Record fromValue;
  check(json::decodeValue(*value, fromValue).has_value());
  return 0;
}
