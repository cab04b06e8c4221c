/*
 * Reads the top-level members of one JSON object as raw value text with decoded names, and
 * compares parsed values generically. objectMembers tokenizes the text once, keeps members in
 * input order with repeats, and refuses anything after the value. lastMember and distinctNames
 * then read that list as a table where the last repeated name wins. genericEqual works on parsed
 * Value trees instead: it turns each object into a name-to-value map, so member order and earlier
 * repeats do not affect the result.
 */
#include "bootstrap/game_ledger/strict_records/raw_members_internal.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace bootstrap::game_ledger::strictjson::detail {

namespace json = foundation::json;
using foundation::fail;

namespace {

// Decoded member name: the text between the quotes when it holds no escape
// and no byte outside ASCII, otherwise the decoder's reading of the token.
foundation::Result<std::string> memberName(std::string_view raw) {
  // The token keeps its quotes, so the inner text is everything but the first and last byte. A
  // name with no backslash and only ASCII bytes is already its decoded text. A name with an escape
  // or a multi-byte character goes through the JSON decoder instead.
  const std::string_view inner = raw.substr(1, raw.size() - 2);
  const bool plain = std::none_of(inner.begin(), inner.end(),
                                  [](char c) { return c == '\\' || static_cast<unsigned char>(c) >= 0x80; });
  if (plain) return std::string(inner);
  return json::unquote(raw);
}

}  // namespace

foundation::Result<std::optional<MemberList>> objectMembers(std::string_view text) {
  json::Tokenizer tokens(text);
  auto first = tokens.next();
  if (!first) return std::unexpected(first.error());
  // The tokenizer reports end of input as an empty token, not an error. Empty text or whitespace
  // alone therefore fails here.
  if (!*first) return fail("json: unexpected end of input");
  const json::TokenKind kind = (*first)->kind;
  if (kind != json::TokenKind::null && kind != json::TokenKind::beginObject) {
    return fail("json: cannot decode a value that is not an object into a table");
  }
  // For a top-level null this stays std::nullopt, which callers can tell apart from {}, an empty
  // list.
  std::optional<MemberList> members;
  if (kind == json::TokenKind::beginObject) {
    members.emplace();
    for (;;) {
      auto name = tokens.next();
      if (!name) return std::unexpected(name.error());
      if (!*name) return fail("json: unexpected end of value");
      // The end-of-object token only ends the loop in a name position. Each pass otherwise reads
      // one name and one whole value.
      if ((*name)->kind == json::TokenKind::endObject) break;
      auto decoded = memberName((*name)->raw);
      if (!decoded) return std::unexpected(decoded.error());
      auto value = tokens.next();
      if (!value) return std::unexpected(value.error());
      if (!*value) return fail("json: unexpected end of value");
      // captureValue consumes the entire value, nested arrays and objects included, so the next
      // token read is the following member's name.
      auto raw = json::captureValue(tokens, **value);
      if (!raw) return std::unexpected(raw.error());
      members->push_back(RawMember{std::move(*decoded), *raw});
    }
  }
  // This applies to both the null and the object case. For example, "{} x" fails here and reports
  // the offset where the tokenizer stopped.
  if (!tokens.onlyWhitespaceRemains()) {
    return fail("json: unexpected data after the value at offset " + std::to_string(tokens.offset()));
  }
  return members;
}

std::optional<std::string_view> lastMember(const MemberList& members, std::string_view name) {
  // The search runs from the back so that the last repeat wins. For {"a":1,"a":2}, lastMember(..,
  // "a") gives "2".
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->name == name) return it->raw;
  }
  return std::nullopt;
}

size_t distinctNames(const MemberList& members) {
  // The set holds views of the stored names, so [a, b, a] counts 2.
  std::set<std::string_view> names;
  for (const RawMember& member : members) names.insert(member.name);
  return names.size();
}

namespace {

std::map<std::string_view, const json::Value*> asTable(const json::Value& object) {
  std::map<std::string_view, const json::Value*> table;
  // insert_or_assign lets a later repeated name replace the earlier one, matching lastMember's
  // last-wins rule.
  for (const auto& [name, value] : object.members()) table.insert_or_assign(name, &value);
  return table;
}

}  // namespace

bool genericEqual(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Value::Kind::object: {
      const auto left = asTable(a);
      const auto right = asTable(b);
      // The two maps hold distinct names, so objects with different numbers of distinct names
      // differ even if their raw member counts match.
      if (left.size() != right.size()) return false;
      for (const auto& [name, value] : left) {
        auto other = right.find(name);
        if (other == right.end() || !genericEqual(*value, *other->second)) return false;
      }
      return true;
    }
    case json::Value::Kind::array: {
      const auto& left = a.items();
      const auto& right = b.items();
      if (left.size() != right.size()) return false;
      for (size_t i = 0; i < left.size(); ++i) {
        if (!genericEqual(left[i], right[i])) return false;
      }
      return true;
    }
    default:
      // Scalars fall to Value's own equality once their kinds already match.
      return a == b;
  }
}

}  // namespace bootstrap::game_ledger::strictjson::detail
