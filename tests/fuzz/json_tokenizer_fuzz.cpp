// Any input: the tokenizer either fails or yields tokens whose bytes lie
// inside the input in order, and everything built on it agrees with it.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/json/json.hpp"

namespace json = foundation::json;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Tokens of the first value; true when it is complete and well formed.
bool walk(std::string_view input) {
  json::Tokenizer tokens(input);
  size_t end = 0;
  for (;;) {
    auto token = tokens.next();
    if (!token) {
      // Errors are sticky.
      auto again = tokens.next();
      check(!again && again.error().text() == token.error().text());
      return false;
    }
    if (!*token) break;
    const json::Token& t = **token;
    check(t.offset >= end && t.offset + t.raw.size() <= input.size());
    check(t.raw.data() == input.data() + t.offset && !t.raw.empty());
    check(tokens.offset() == t.offset + t.raw.size());
    check(tokens.depth() <= json::maxDepth);
    end = tokens.offset();
    switch (t.kind) {
      case json::TokenKind::string:
        check(t.raw.size() >= 2 && t.raw.front() == '"' && t.raw.back() == '"');
        check(json::unquote(t.raw).has_value());
        break;
      case json::TokenKind::number:
        check(json::isNumberLiteral(t.raw));
        break;
      case json::TokenKind::beginObject:
      case json::TokenKind::beginArray:
      case json::TokenKind::endObject:
      case json::TokenKind::endArray:
        check(t.raw.size() == 1);
        break;
      default:
        break;
    }
  }
  check(tokens.depth() == 0);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool wellFormed = walk(input);

  auto value = json::parse(input);
  check(value.has_value() == wellFormed);
  auto complete = json::parseComplete(input);
  if (complete) check(wellFormed);
  if (!value) return 0;

  // What is read writes back to text that reads as the same value, and
  // writing is stable from then on.
  const std::string written = json::encode(*value);
  auto again = json::parseComplete(written);
  check(again.has_value());
  check(json::encode(*again) == written);

  // The first value captured whole is exactly the bytes the tokenizer spans.
  json::Tokenizer tokens(input);
  auto first = tokens.next();
  check(first && *first);
  auto raw = json::captureValue(tokens, **first);
  check(raw.has_value());
  auto reparsed = json::parseComplete(*raw);
  check(reparsed && json::encode(*reparsed) == written);

  // A typed read of a generic value sees the same value.
  json::Value typed;
  check(json::decode(input, typed).has_value() && json::encode(typed) == written);
  return 0;
}
