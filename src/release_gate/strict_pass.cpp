// The strict pass that runs before any lenient decoding: the lenient reader
// lets the last of two equal keys win, so a document whose keys repeat could
// be read differently by another reader; such documents are refused here.

#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "release_gate/gate.hpp"

namespace release_gate {
namespace {

namespace json = foundation::json;
using foundation::fail;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view text, size_t at) {
  while (at < text.size() && isSpace(text[at])) ++at;
  return at;
}

// One open array or object. Frames are kept when closed so that their
// storage serves the next container at the same depth.
struct Frame {
  bool object = false;
  // Keys seen so far; small objects are searched in order, large ones
  // through the set.
  std::vector<std::string_view> keys;
  std::unordered_set<std::string_view> manyKeys;

  void open(bool isObject) {
    object = isObject;
    keys.clear();
    manyKeys.clear();
  }

  // False when `key` was seen before in this object.
  bool add(std::string_view key) {
    constexpr size_t kLinearLimit = 16;
    if (keys.size() < kLinearLimit) {
      for (std::string_view seen : keys) {
        if (seen == key) return false;
      }
      keys.push_back(key);
      return true;
    }
    if (manyKeys.empty()) manyKeys.insert(keys.begin(), keys.end());
    return manyKeys.insert(key).second;
  }
};

// The key a member name token stands for, when the token holds no escape and
// nothing but ASCII: the text between the quotes. False otherwise.
bool plainKey(std::string_view raw, std::string_view& key) {
  const std::string_view inner = raw.substr(1, raw.size() - 2);
  for (char c : inner) {
    if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  key = inner;
  return true;
}

}  // namespace

Status noDuplicates(std::string_view document) {
  json::Tokenizer tokens(document);
  std::vector<Frame> frames;
  size_t depth = 0;
  std::deque<std::string> decoded;
  bool afterValue = false;
  for (;;) {
    // After a value inside a container, a comma followed by the container's
    // closing delimiter puts a delimiter where the next value should start.
    if (depth > 0 && afterValue) {
      size_t at = skipSpace(document, tokens.offset());
      if (at < document.size() && document[at] == ',') {
        at = skipSpace(document, at + 1);
        const char closing = frames[depth - 1].object ? '}' : ']';
        if (at < document.size() && document[at] == closing) return fail("unexpected_json_delimiter");
      }
    }
    auto token = tokens.next();
    if (!token) return std::unexpected(token.error());
    if (!*token) break;
    afterValue = true;
    switch ((*token)->kind) {
      case json::TokenKind::beginObject:
      case json::TokenKind::beginArray:
        if (frames.size() <= depth) frames.emplace_back();
        frames[depth++].open((*token)->kind == json::TokenKind::beginObject);
        afterValue = false;
        break;
      case json::TokenKind::endObject:
      case json::TokenKind::endArray:
        --depth;
        break;
      case json::TokenKind::string:
        if (tokens.atMemberName()) {
          afterValue = false;
          std::string_view key;
          if (!plainKey((*token)->raw, key)) {
            // Escapes resolved and each invalid UTF-8 byte read as U+FFFD,
            // as the decoder reads the key.
            auto text = json::unquote((*token)->raw);
            if (!text) return std::unexpected(text.error());
            decoded.push_back(std::move(*text));
            key = decoded.back();
          }
          if (!frames[depth - 1].add(key)) return fail("duplicate_json_key");
        }
        break;
      default:
        break;
    }
  }
  if (!tokens.onlyWhitespaceRemains()) return fail("trailing_json");
  return {};
}

}  // namespace release_gate
