#include <bit>
#include <cstring>

#include "foundation/json/detail/scan.hpp"
#include "foundation/json/json.hpp"

namespace foundation::json {
namespace {

std::string describeByte(unsigned char c) {
  if (c > 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[c >> 4] + kHex[c & 15];
}

bool isHex(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

}  // namespace

Tokenizer::Tokenizer(std::string_view input) : input_(input) {}

size_t Tokenizer::skipSpace(size_t at) const { return detail::skipSpace(input_, at); }

std::unexpected<Error> Tokenizer::syntax(std::string_view what, size_t at) {
  std::string text = "json: ";
  if (at >= input_.size()) {
    text += "unexpected end of input";
  } else {
    text += what;
  }
  text += " at offset ";
  text += std::to_string(at);
  error_.emplace(std::move(text));
  state_ = State::failed;
  return std::unexpected(*error_);
}

Result<std::optional<Token>> Tokenizer::next() {
  switch (state_) {
    case State::done:
      return std::optional<Token>();
    case State::failed:
      return std::unexpected(*error_);
    default:
      break;
  }
  size_t at = skipSpace(pos_);
  if (at >= input_.size()) return syntax({}, at);
  const char c = input_[at];
  switch (state_) {
    case State::value:
      return value(at);
    case State::firstElement:
      if (c == ']') return close(at, ']');
      return value(at);
    case State::firstMember:
      if (c == '}') return close(at, '}');
      return name(at);
    case State::memberName:
      return name(at);
    case State::colon:
      if (c != ':') return syntax("invalid character " + describeByte(c) + ", expected ':' after member name", at);
      at = skipSpace(at + 1);
      if (at >= input_.size()) return syntax({}, at);
      return value(at);
    case State::afterValue: {
      const bool inObject = stack_.back() == '{';
      if (c == ',') {
        at = skipSpace(at + 1);
        if (at >= input_.size()) return syntax({}, at);
        return inObject ? name(at) : value(at);
      }
      const char closing = inObject ? '}' : ']';
      if (c == closing) return close(at, closing);
      return syntax("invalid character " + describeByte(c) +
                        (inObject ? ", expected ',' or '}' after member value" : ", expected ',' or ']' after array element"),
                    at);
    }
    case State::done:
    case State::failed:
      break;
  }
  return syntax("internal tokenizer state", at);
}

Result<std::optional<Token>> Tokenizer::value(size_t at) {
  atMemberName_ = false;
  const char c = input_[at];
  switch (c) {
    case '{':
    case '[':
      if (stack_.size() >= maxDepth) return syntax("nesting deeper than " + std::to_string(maxDepth) + " levels", at);
      stack_.push_back(c);
      state_ = c == '{' ? State::firstMember : State::firstElement;
      pos_ = at + 1;
      return Token{c == '{' ? TokenKind::beginObject : TokenKind::beginArray, input_.substr(at, 1), at};
    case '"': {
      const size_t end = scanString(at);
      if (end == std::string_view::npos) return std::unexpected(*error_);
      return scalarDone(TokenKind::string, at, end);
    }
    case 't':
      if (input_.substr(at, 4) != "true") return syntax("invalid literal", at);
      return scalarDone(TokenKind::trueLiteral, at, at + 4);
    case 'f':
      if (input_.substr(at, 5) != "false") return syntax("invalid literal", at);
      return scalarDone(TokenKind::falseLiteral, at, at + 5);
    case 'n':
      if (input_.substr(at, 4) != "null") return syntax("invalid literal", at);
      return scalarDone(TokenKind::null, at, at + 4);
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        const size_t end = detail::numberEnd(input_, at);
        if (end == std::string_view::npos) return syntax("invalid number", at);
        return scalarDone(TokenKind::number, at, end);
      }
      return syntax("invalid character " + describeByte(c) + ", expected a value", at);
  }
}

Result<std::optional<Token>> Tokenizer::scalarDone(TokenKind kind, size_t at, size_t end) {
  pos_ = end;
  state_ = stack_.empty() ? State::done : State::afterValue;
  return Token{kind, input_.substr(at, end - at), at};
}

Result<std::optional<Token>> Tokenizer::name(size_t at) {
  if (input_[at] != '"') {
    return syntax("invalid character " + describeByte(input_[at]) + ", expected a member name", at);
  }
  const size_t end = scanString(at);
  if (end == std::string_view::npos) return std::unexpected(*error_);
  atMemberName_ = true;
  state_ = State::colon;
  pos_ = end;
  return Token{TokenKind::string, input_.substr(at, end - at), at};
}

Result<std::optional<Token>> Tokenizer::close(size_t at, char closing) {
  atMemberName_ = false;
  stack_.pop_back();
  state_ = stack_.empty() ? State::done : State::afterValue;
  pos_ = at + 1;
  return Token{closing == '}' ? TokenKind::endObject : TokenKind::endArray, input_.substr(at, 1), at};
}

size_t Tokenizer::scanString(size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(input_.data());
  const size_t n = input_.size();
  size_t i = at + 1;
  for (;;) {
    i = detail::findStringSpecial(p, n, i);
    if (i >= n) {
      syntax("unterminated string", at);
      return std::string_view::npos;
    }
    const unsigned char c = p[i];
    if (c == '"') return i + 1;
    if (c < 0x20) {
      syntax("control character " + describeByte(c) + " in string", i);
      return std::string_view::npos;
    }
    // A backslash: one of the nine escapes.
    if (i + 1 >= n) {
      syntax("unterminated string", at);
      return std::string_view::npos;
    }
    switch (p[i + 1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        i += 2;
        break;
      case 'u':
        for (size_t k = i + 2; k < i + 6; ++k) {
          if (k >= n) {
            syntax("unterminated string", at);
            return std::string_view::npos;
          }
          if (!isHex(p[k])) {
            syntax("invalid escape in string", i);
            return std::string_view::npos;
          }
        }
        i += 6;
        break;
      default:
        syntax("invalid escape in string", i);
        return std::string_view::npos;
    }
  }
}

bool Tokenizer::more() const {
  if (state_ == State::done || state_ == State::failed) return false;
  const size_t at = skipSpace(pos_);
  if (at >= input_.size()) return false;
  const char c = input_[at];
  return c != ']' && c != '}';
}

bool Tokenizer::onlyWhitespaceRemains() const {
  return state_ == State::done && skipSpace(pos_) == input_.size();
}

Status skipValue(Tokenizer& tokens, const Token& first) {
  if (first.kind != TokenKind::beginObject && first.kind != TokenKind::beginArray) return {};
  const size_t outer = tokens.depth() - 1;
  while (tokens.depth() > outer) {
    auto token = tokens.next();
    if (!token) return std::unexpected(token.error());
    if (!*token) return fail("json: unexpected end of value");
  }
  return {};
}

Result<std::string_view> captureValue(Tokenizer& tokens, const Token& first) {
  if (auto skipped = skipValue(tokens, first); !skipped) return std::unexpected(skipped.error());
  return tokens.input().substr(first.offset, tokens.offset() - first.offset);
}

bool isNumberLiteral(std::string_view text) { return !text.empty() && detail::numberEnd(text, 0) == text.size(); }

}  // namespace foundation::json
