/*
 * Splits JSON text into tokens one call at a time: next() and advance() skip whitespace, then act
 * on state_, which says what the grammar allows next, and on stack_, which holds '{' or '[' for
 * each open container up to maxDepth. Colons and commas are consumed inside the call that returns
 * the following token, so callers see only values, member names and brackets. Each token's raw
 * text is a view into the input with its offset. Strings are checked but not decoded, and `plain`
 * tells readers whether decoding is needed. The first syntax error is kept and sets the failed
 * state, after which advance returns false at once and next() returns that error.
 */
#include <bit>
#include <cstring>

#include "foundation/json/detail/scan.hpp"
#include "foundation/json/json.hpp"

namespace foundation::json {
namespace {

// Printable ASCII other than space is shown quoted, anything else as two hex digits, e.g. a tab as
// "byte 0x09".
std::string describeByte(unsigned char c) {
  if (c > 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[c >> 4] + kHex[c & 15];
}

// OR-ing 0x20 folds 'A' to 'F' onto 'a' to 'f'.
bool isHex(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

}  // namespace

Tokenizer::Tokenizer(std::string_view input) : input_(input) {}

size_t Tokenizer::skipSpace(size_t at) const { return detail::skipSpace(input_, at); }

// Always returns false so callers can return it directly. At or past the end the message is
// "unexpected end of input" whatever `what` says, which is why callers pass an empty text there.
bool Tokenizer::syntax(std::string_view what, size_t at) {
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
  return false;
}

// advance reaches this only in the colon and afterValue states; afterValue is set only while a
// container is open, so stack_.back() is valid.
bool Tokenizer::misplaced(char c, size_t at) {
  switch (state_) {
    case State::colon:
      return syntax("invalid character " + describeByte(c) + ", expected ':' after member name", at);
    case State::afterValue:
      return syntax("invalid character " + describeByte(c) + (stack_.back() == '{'
                                                                  ? ", expected ',' or '}' after member value"
                                                                  : ", expected ',' or ']' after array element"),
                    at);
    default:
      return syntax("internal tokenizer state", at);
  }
}

// Gives an error once tokenizing fails and an empty optional after the top-level value has been
// read.
Result<std::optional<Token>> Tokenizer::next() {
  // The token is written in place: a token written field by field and then
  // copied as one block would stall the copy on every token. (The initial
  // token is built from run-time values so that the compiler writes its
  // fields instead of clearing the whole result first.)
  Result<std::optional<Token>> result(Token{TokenKind::null, input_, pos_});
  if (!advance(**result)) {
    if (failed()) {
      result = std::unexpected(*error_);
    } else {
      result->reset();
    }
  }
  return result;
}

bool Tokenizer::advance(Token& out) {
  // Errors are sticky, and nothing is read after the top-level value.
  if (state_ == State::done || state_ == State::failed) return false;
  const size_t n = input_.size();
  size_t at = skipSpace(pos_);
  // This also covers empty or all-whitespace input.
  if (at >= n) return syntax({}, at);
  const char c = input_[at];
  switch (state_) {
    case State::value:
      return value(at, out);
    case State::firstElement:
      if (c == ']') return close(at, out);
      return value(at, out);
    case State::firstMember:
      if (c == '}') return close(at, out);
      return name(at, out);
    case State::memberName:
      return name(at, out);
    case State::colon:
      if (c != ':') break;
      // The colon yields no token: the value after it is read in the same call.
      at = skipSpace(at + 1);
      if (at >= n) return syntax({}, at);
      return value(at, out);
    case State::afterValue: {
      const bool inObject = stack_.back() == '{';
      if (c == ',') {
        at = skipSpace(at + 1);
        if (at >= n) return syntax({}, at);
        // Likewise a comma is folded into the following name or element.
        return inObject ? name(at, out) : value(at, out);
      }
      // A closing bracket must match the innermost container; "[1}" fails here with "expected ','
      // or ']'".
      if (c == (inObject ? '}' : ']')) return close(at, out);
      break;
    }
    case State::done:
    case State::failed:
      break;
  }
  return misplaced(c, at);
}

// Most strings end at the first byte that is not plain text; the rest is
// out of line.
inline size_t Tokenizer::scanString(size_t at, bool& plain) {
  const auto* p = reinterpret_cast<const unsigned char*>(input_.data());
  const size_t n = input_.size();
  unsigned high = 0;
  const size_t i = detail::findStringSpecial(p, n, at + 1, high);
  if (i < n && p[i] == '"') {
    plain = high == 0;
    return i + 1;
  }
  return scanStringRest(at, i, high, plain);
}

bool Tokenizer::value(size_t at, Token& out) {
  // atMemberName_ is true only while the last token is a member name.
  atMemberName_ = false;
  const char c = input_[at];
  switch (c) {
    case '{':
    case '[':
      // The check precedes the push, so at most maxDepth containers are open.
      if (stack_.size() >= maxDepth) return syntax("nesting deeper than " + std::to_string(maxDepth) + " levels", at);
      stack_.push_back(c);
      state_ = c == '{' ? State::firstMember : State::firstElement;
      pos_ = at + 1;
      out = Token{c == '{' ? TokenKind::beginObject : TokenKind::beginArray, std::string_view(input_.data() + at, 1), at};
      return true;
    case '"': {
      bool plain = false;
      const size_t end = scanString(at, plain);
      if (end == std::string_view::npos) return false;
      return scalarDone(TokenKind::string, at, end, plain, out);
    }
    case 't':
      // The exact spelling is required; "tru" at the end of input fails here as an invalid
      // literal.
      if (input_.substr(at, 4) != "true") return syntax("invalid literal", at);
      return scalarDone(TokenKind::trueLiteral, at, at + 4, false, out);
    case 'f':
      if (input_.substr(at, 5) != "false") return syntax("invalid literal", at);
      return scalarDone(TokenKind::falseLiteral, at, at + 5, false, out);
    case 'n':
      if (input_.substr(at, 4) != "null") return syntax("invalid literal", at);
      return scalarDone(TokenKind::null, at, at + 4, false, out);
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        bool whole = false;
        // For numbers the token's `plain` field carries numberEnd's `whole` result.
        const size_t end = detail::numberEnd(input_, at, whole);
        if (end == std::string_view::npos) return syntax("invalid number", at);
        return scalarDone(TokenKind::number, at, end, whole, out);
      }
      return syntax("invalid character " + describeByte(c) + ", expected a value", at);
  }
}

bool Tokenizer::scalarDone(TokenKind kind, size_t at, size_t end, bool plain, Token& out) {
  pos_ = end;
  // At top level one value finishes the input; onlyWhitespaceRemains checks what follows it.
  state_ = stack_.empty() ? State::done : State::afterValue;
  out = Token{kind, std::string_view(input_.data() + at, end - at), at, plain};
  return true;
}

bool Tokenizer::name(size_t at, Token& out) {
  if (input_[at] != '"') {
    return syntax("invalid character " + describeByte(input_[at]) + ", expected a member name", at);
  }
  bool plain = false;
  const size_t end = scanString(at, plain);
  if (end == std::string_view::npos) return false;
  atMemberName_ = true;
  state_ = State::colon;
  pos_ = end;
  out = Token{TokenKind::string, std::string_view(input_.data() + at, end - at), at, plain};
  return true;
}

// Reached only in states that exist while a container is open, so stack_ is not empty.
bool Tokenizer::close(size_t at, Token& out) {
  atMemberName_ = false;
  const bool object = stack_.back() == '{';
  stack_.pop_back();
  state_ = stack_.empty() ? State::done : State::afterValue;
  pos_ = at + 1;
  out = Token{object ? TokenKind::endObject : TokenKind::endArray, std::string_view(input_.data() + at, 1), at};
  return true;
}

// Resumes at `i`, where the fast scan stopped; each stopping byte is the end of input, the closing
// quote, a control byte, or else taken to be a backslash.
size_t Tokenizer::scanStringRest(size_t at, size_t i, unsigned high, bool& plain) {
  const auto* p = reinterpret_cast<const unsigned char*>(input_.data());
  const size_t n = input_.size();
  bool escaped = false;
  for (;;) {
    if (i >= n) {
      // Unterminated strings are reported at the opening quote, control bytes and bad escapes at
      // their own offset.
      syntax("unterminated string", at);
      return std::string_view::npos;
    }
    const unsigned char c = p[i];
    if (c == '"') {
      // Any escape makes the string non-plain, since its raw text then differs from its decoded
      // text.
      plain = !escaped && high == 0;
      return i + 1;
    }
    if (c < 0x20) {
      syntax("control character " + describeByte(c) + " in string", i);
      return std::string_view::npos;
    }
    // A backslash: one of the nine escapes.
    escaped = true;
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
    // Resumes the fast scan after the escape; `high` accumulates over the whole string.
    i = detail::findStringSpecial(p, n, i, high);
  }
}

// Lets a caller looping over elements or members ask whether another may follow, without consuming
// anything; false at a closing bracket, at end of input, or once done or failed.
bool Tokenizer::more() const {
  if (state_ == State::done || state_ == State::failed) return false;
  const size_t at = skipSpace(pos_);
  if (at >= input_.size()) return false;
  const char c = input_[at];
  return c != ']' && c != '}';
}

// True only after a complete top-level value followed by nothing but whitespace.
bool Tokenizer::onlyWhitespaceRemains() const {
  return state_ == State::done && skipSpace(pos_) == input_.size();
}

// `first` has already been read, and a scalar is complete in it. For a container, `outer` is the
// depth outside it, and tokens are read and dropped until its closing bracket restores that depth.
Status skipValue(Tokenizer& tokens, const Token& first) {
  if (first.kind != TokenKind::beginObject && first.kind != TokenKind::beginArray) return {};
  const size_t outer = tokens.depth() - 1;
  Token token;
  while (tokens.depth() > outer) {
    if (!tokens.advance(token)) {
      if (tokens.failed()) return std::unexpected(tokens.error());
      return fail("json: unexpected end of value");
    }
  }
  return {};
}

Result<std::string_view> captureValue(Tokenizer& tokens, const Token& first) {
  if (auto skipped = skipValue(tokens, first); !skipped) return std::unexpected(skipped.error());
  // The source text from `first`'s offset to the tokenizer's offset after the value, whitespace
  // inside it included.
  return tokens.input().substr(first.offset, tokens.offset() - first.offset);
}

// The whole text must be one number literal; an invalid one yields npos, which never equals the
// size.
bool isNumberLiteral(std::string_view text) { return !text.empty() && detail::numberEnd(text, 0) == text.size(); }

}  // namespace foundation::json
