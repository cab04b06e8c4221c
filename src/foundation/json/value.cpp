/*
 * Holds JSON values as a kind tag plus a variant, keeping numbers as their literal text and object
 * members as an ordered list in which names may repeat. parseValue drives a Tokenizer with an
 * explicit stack of frames instead of recursion, and parse and parseComplete differ only in
 * whether text may follow the value. encode walks the tree back into text with no added
 * whitespace. Destruction moves nested children into a work list, so deep trees are freed without
 * deep recursion. Accessors return shared empty defaults when the kind does not match, so callers
 * need not check the kind first.
 */
#include <charconv>
#include <iterator>

#include "foundation/json/json.hpp"

namespace foundation::json {
namespace {

// Shared empty results for accessors called on the wrong kind; returning references to these
// statics means no temporary is ever handed out to dangle.
const std::string kEmptyText;
const std::vector<Value> kNoItems;
const std::vector<Value::Member> kNoMembers;

// A whole-number literal: no fraction, no exponent.
bool isWhole(std::string_view literal) { return literal.find_first_of(".eE") == std::string_view::npos; }

}  // namespace

// Only containers own children. Their direct children move into a work list, and each child popped
// from it hands its own children to the list before it is destroyed. By then it holds no children,
// so its destructor does no nested work and nesting depth costs heap rather than stack.
Value::~Value() {
  if (kind_ != Kind::array && kind_ != Kind::object) return;
  std::vector<Value> pending;
  releaseChildren(pending);
  while (!pending.empty()) {
    Value last = std::move(pending.back());
    pending.pop_back();
    last.releaseChildren(pending);
  }
}

// After the clear this value holds no children, so destroying it later frees nothing nested.
void Value::releaseChildren(std::vector<Value>& into) {
  if (auto* items = std::get_if<std::vector<Value>>(&data_)) {
    for (Value& item : *items) into.push_back(std::move(item));
    items->clear();
  } else if (auto* members = std::get_if<std::vector<Member>>(&data_)) {
    for (Member& member : *members) into.push_back(std::move(member.second));
    members->clear();
  }
}

Value Value::boolean(bool value) {
  Value v;
  v.kind_ = Kind::boolean;
  v.data_ = value;
  return v;
}

// The literal is stored as given and is not checked here; asInt64 and asUint64 parse it on demand.
Value Value::number(std::string literal) {
  Value v;
  v.kind_ = Kind::number;
  v.data_ = std::move(literal);
  return v;
}

// Integers become decimal text, for example -42 becomes "-42", so they read back exactly through
// asInt64.
Value Value::integer(int64_t value) { return number(std::to_string(value)); }

Value Value::unsignedInteger(uint64_t value) { return number(std::to_string(value)); }

Value Value::string(std::string text) {
  Value v;
  v.kind_ = Kind::string;
  v.data_ = std::move(text);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::array;
  v.data_ = std::move(items);
  return v;
}

Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::object;
  v.data_ = std::move(members);
  return v;
}

// Any non-boolean kind reads as false.
bool Value::asBool() const { return kind_ == Kind::boolean && std::get<bool>(data_); }

const std::string& Value::numberText() const {
  return kind_ == Kind::number ? std::get<std::string>(data_) : kEmptyText;
}

const std::string& Value::text() const { return kind_ == Kind::string ? std::get<std::string>(data_) : kEmptyText; }

const std::vector<Value>& Value::items() const {
  return kind_ == Kind::array ? std::get<std::vector<Value>>(data_) : kNoItems;
}

const std::vector<Value::Member>& Value::members() const {
  return kind_ == Kind::object ? std::get<std::vector<Member>>(data_) : kNoMembers;
}

// Scans from the end, so with repeated names the last one wins: in {"a":1,"a":2}, "a" finds 2. A
// non-object has no members and gives nullptr.
const Value* Value::find(std::string_view name) const {
  const auto& all = members();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

// Fractions and exponents are rejected before conversion, so "1e3" and "1.0" give nullopt.
// from_chars reports out-of-range values, so "9223372036854775808" also gives nullopt. The end
// check rejects trailing characters.
std::optional<int64_t> Value::asInt64() const {
  const std::string& literal = numberText();
  if (literal.empty() || !isWhole(literal)) return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (error != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
  return value;
}

std::optional<uint64_t> Value::asUint64() const {
  const std::string& literal = numberText();
  // The '-' check rejects every negative literal, "-0" included.
  if (literal.empty() || !isWhole(literal) || literal[0] == '-') return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (error != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
  return value;
}

// Numbers compare as text, so 1 and 1.0 are unequal values.
bool operator==(const Value& a, const Value& b) { return a.kind_ == b.kind_ && a.data_ == b.data_; }

Result<Value> parseValue(Tokenizer& tokens, const Token& first) {
  // Built with an explicit stack: nesting depth comes from the input and must
  // not become recursion depth. Each level gathers its elements in lists that
  // stay with the level for the next container there; a finished container
  // gets a list of its exact size, so that no list grows (and frees) element
  // by element.
  struct Frame {
    bool object = false;
    std::vector<Value> items;
    std::vector<Value::Member> members;
    std::string name;
  };
  // Frames stay allocated when depth drops, so the next container at the same level reuses their
  // lists' capacity. depth, not frames.size(), is the current nesting level.
  std::vector<Frame> frames;
  size_t depth = 0;
  Value top;
  // Puts a finished value into its container; true when it is the whole
  // value.
  const auto complete = [&frames, &depth, &top](Value&& value) {
    if (depth == 0) {
      top = std::move(value);
      return true;
    }
    Frame& container = frames[depth - 1];
    if (container.object) {
      // The name was stored in this frame by the member-name token just before the value; moving
      // it out leaves the slot free for the next member.
      container.members.emplace_back(std::move(container.name), std::move(value));
    } else {
      container.items.push_back(std::move(value));
    }
    return false;
  };
  Token token = first;
  for (;;) {
    bool done = false;
    switch (token.kind) {
      case TokenKind::beginObject:
      case TokenKind::beginArray:
        // A frame is added only the first time this depth is reached.
        if (frames.size() == depth) frames.emplace_back();
        frames[depth++].object = token.kind == TokenKind::beginObject;
        break;
      case TokenKind::string:
        // The tokenizer decides whether this string is a member name. The name waits in its frame
        // until the member's value completes.
        if (tokens.atMemberName()) {
          std::string& name = frames[depth - 1].name;
          if (token.plain) {
            // raw still has its quotes; dropping the first and last byte turns "\"ab\"" (4 bytes)
            // into "ab".
            name.assign(token.raw.data() + 1, token.raw.size() - 2);
          } else {
            name.clear();
            detail::appendUnquoted(name, token.raw);
          }
        } else {
          std::string text;
          if (token.plain) {
            text.assign(token.raw.data() + 1, token.raw.size() - 2);
          } else {
            detail::appendUnquoted(text, token.raw);
          }
          done = complete(Value::string(std::move(text)));
        }
        break;
      case TokenKind::number:
        done = complete(Value::number(std::string(token.raw)));
        break;
      case TokenKind::trueLiteral:
      case TokenKind::falseLiteral:
        done = complete(Value::boolean(token.kind == TokenKind::trueLiteral));
        break;
      case TokenKind::null:
        done = complete(Value());
        break;
      case TokenKind::endObject: {
        // The finished object gets a vector of exactly its size. The frame's list is then cleared
        // but keeps its capacity for the next object at this depth.
        auto& members = frames[--depth].members;
        done = complete(Value::object(
            std::vector<Value::Member>(std::make_move_iterator(members.begin()), std::make_move_iterator(members.end()))));
        members.clear();
        break;
      }
      case TokenKind::endArray: {
        auto& items = frames[--depth].items;
        done = complete(
            Value::array(std::vector<Value>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()))));
        items.clear();
        break;
      }
    }
    if (done) return top;
    // A false advance means either that the tokenizer failed, whose error is passed on, or that
    // the input ended inside an unclosed container.
    if (!tokens.advance(token)) {
      if (tokens.failed()) return std::unexpected(tokens.error());
      return fail("json: unexpected end of value");
    }
  }
}

// Text after the first complete value is ignored here; parseComplete rejects it.
Result<Value> parse(std::string_view input) {
  Tokenizer tokens(input);
  auto first = tokens.next();
  if (!first) return std::unexpected(first.error());
  return parseValue(tokens, **first);
}

Result<Value> parseComplete(std::string_view input) {
  Tokenizer tokens(input);
  auto first = tokens.next();
  if (!first) return std::unexpected(first.error());
  auto value = parseValue(tokens, **first);
  if (!value) return value;
  if (!tokens.onlyWhitespaceRemains()) {
    return fail("json: unexpected data after the value at offset " + std::to_string(tokens.offset()));
  }
  return value;
}

namespace detail {

// Recurses once per nesting level, unlike parsing and destruction.
void appendValue(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null:
      out += "null";
      return;
    case Value::Kind::boolean:
      out += value.asBool() ? "true" : "false";
      return;
    case Value::Kind::number:
      appendNumber(out, value.numberText());
      return;
    case Value::Kind::string:
      appendQuoted(out, value.text());
      return;
    case Value::Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        appendValue(out, item);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, item] : value.members()) {
        if (!first) out.push_back(',');
        first = false;
        appendQuoted(out, name);
        out.push_back(':');
        appendValue(out, item);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace detail

std::string encode(const Value& value) {
  std::string out;
  detail::appendValue(out, value);
  return out;
}

}  // namespace foundation::json
