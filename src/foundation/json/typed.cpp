// The non-template parts of typed reading and writing.

#include <charconv>
#include <cmath>
#include <limits>

#include "foundation/base64/base64.hpp"
#include "foundation/json/json.hpp"
#include "foundation/unicode/case_fold.hpp"

namespace foundation::json::detail {
namespace {

std::string_view kindName(TokenKind kind) {
  switch (kind) {
    case TokenKind::beginObject:
      return "object";
    case TokenKind::beginArray:
      return "list";
    case TokenKind::string:
      return "string";
    case TokenKind::number:
      return "number";
    case TokenKind::trueLiteral:
    case TokenKind::falseLiteral:
      return "boolean";
    default:
      return "value";
  }
}

std::string forMember(std::string_view member) {
  if (member.empty()) return {};
  return " for member " + quote(member);
}

// Literal text for a message: long literals are cut so that a message stays
// a line.
std::string shown(std::string_view literal) {
  constexpr size_t kShown = 40;
  if (literal.size() <= kShown) return std::string(literal);
  return std::string(literal.substr(0, kShown)) + "...";
}

Error outOfRange(const Token& token, std::string_view member) {
  return Error("json: number " + shown(token.raw) + " out of range" + forMember(member));
}

Status wholeNumber(const Token& token, std::string_view member) {
  if (token.kind != TokenKind::number) return std::unexpected(mismatch(token, "integer", member));
  if (token.raw.find_first_of(".eE") != std::string_view::npos) {
    return fail("json: number " + shown(token.raw) + " is not a whole number" + forMember(member));
  }
  return {};
}

}  // namespace

Result<Token> Reader::take() {
  auto token = tokens.next();
  if (!token) return std::unexpected(token.error());
  if (!*token) return fail("json: unexpected end of value");
  return **token;
}

Error mismatch(const Token& found, std::string_view wanted, std::string_view member) {
  std::string text = "json: cannot decode ";
  text += kindName(found.kind);
  text += " into ";
  text += wanted;
  if (member.empty()) {
    text += " value";
  } else {
    text += " member ";
    appendQuoted(text, member);
  }
  return Error(std::move(text));
}

Error unknownMember(std::string_view name) { return Error("json: unknown member " + quote(name)); }

Status readBool(const Token& token, bool& out, std::string_view member) {
  if (token.kind == TokenKind::trueLiteral || token.kind == TokenKind::falseLiteral) {
    out = token.kind == TokenKind::trueLiteral;
    return {};
  }
  return std::unexpected(mismatch(token, "boolean", member));
}

Status readSigned(const Token& token, int64_t min, int64_t max, int64_t& out, std::string_view member) {
  if (auto whole = wholeNumber(token, member); !whole) return whole;
  int64_t value = 0;
  const char* end = token.raw.data() + token.raw.size();
  auto [stop, error] = std::from_chars(token.raw.data(), end, value);
  if (error != std::errc() || stop != end || value < min || value > max) {
    return std::unexpected(outOfRange(token, member));
  }
  out = value;
  return {};
}

Status readUnsigned(const Token& token, uint64_t max, uint64_t& out, std::string_view member) {
  if (auto whole = wholeNumber(token, member); !whole) return whole;
  // from_chars would refuse the sign too, but say why: negative numbers never
  // fit an unsigned field (not even -0).
  if (token.raw.front() == '-') return std::unexpected(outOfRange(token, member));
  uint64_t value = 0;
  const char* end = token.raw.data() + token.raw.size();
  auto [stop, error] = std::from_chars(token.raw.data(), end, value);
  if (error != std::errc() || stop != end || value > max) return std::unexpected(outOfRange(token, member));
  out = value;
  return {};
}

Status readDouble(const Token& token, double& out, std::string_view member) {
  if (token.kind != TokenKind::number) return std::unexpected(mismatch(token, "number", member));
  double value = 0;
  const char* end = token.raw.data() + token.raw.size();
  auto [stop, error] = std::from_chars(token.raw.data(), end, value);
  if (error == std::errc::result_out_of_range) {
    // Too small to represent reads as zero; too large is refused.
    if (std::strtod(std::string(token.raw).c_str(), nullptr) != 0.0 || stop != end) {
      return std::unexpected(outOfRange(token, member));
    }
    value = token.raw.front() == '-' ? -0.0 : 0.0;
  } else if (error != std::errc() || stop != end) {
    return std::unexpected(outOfRange(token, member));
  }
  out = value;
  return {};
}

Status readFloat(const Token& token, float& out, std::string_view member) {
  double value = 0;
  if (auto status = readDouble(token, value, member); !status) return status;
  if (std::fabs(value) > std::numeric_limits<float>::max()) return std::unexpected(outOfRange(token, member));
  out = static_cast<float>(value);
  return {};
}

Status readString(const Token& token, std::string& out, std::string_view member) {
  if (token.kind != TokenKind::string) return std::unexpected(mismatch(token, "text", member));
  out.clear();
  appendUnquoted(out, token.raw);
  return {};
}

Status readBytes(const Token& token, Bytes& out, std::string_view member) {
  if (token.kind != TokenKind::string) return std::unexpected(mismatch(token, "byte string", member));
  std::string text;
  appendUnquoted(text, token.raw);
  auto bytes = base64::decode(text);
  if (!bytes) return fail(Error::wrap("json: invalid byte string" + forMember(member) + ": ", bytes.error()));
  out = Bytes(std::move(*bytes));
  return {};
}

Status readNumber(const Token& token, Number& out, std::string_view member) {
  if (token.kind != TokenKind::number) return std::unexpected(mismatch(token, "number", member));
  out.text.assign(token.raw);
  return {};
}

Status readRaw(Reader& reader, const Token& token, Raw& out) {
  auto captured = captureValue(reader.tokens, token);
  if (!captured) return std::unexpected(captured.error());
  out.text.assign(*captured);
  return {};
}

Status readAnyValue(Reader& reader, const Token& token, Value& out) {
  auto value = parseValue(reader.tokens, token);
  if (!value) return std::unexpected(value.error());
  out = std::move(*value);
  return {};
}

int FieldTable::find(std::string_view name) const {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (unicode::equalFoldAscii(name, names[i])) return static_cast<int>(i);
  }
  return -1;
}

void appendSigned(std::string& out, int64_t value) {
  char buffer[24];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void appendUnsigned(std::string& out, uint64_t value) {
  char buffer[24];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

namespace {

// Plain notation for ordinary magnitudes, exponent notation for very small or
// very large ones, the exponent without a leading zero ("1e-7").
template <class F>
void appendFloating(std::string& out, F value, F smallest, F largest) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  const F magnitude = std::fabs(value);
  const bool exponent = magnitude != 0 && (magnitude < smallest || magnitude >= largest);
  char buffer[64];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(end - buffer);
  if (n >= 4 && buffer[n - 4] == 'e' && buffer[n - 3] == '-' && buffer[n - 2] == '0') {
    buffer[n - 2] = buffer[n - 1];
    --n;
  }
  out.append(buffer, n);
}

}  // namespace

void appendDouble(std::string& out, double value) { appendFloating(out, value, 1e-6, 1e21); }

void appendFloat(std::string& out, float value) { appendFloating(out, value, 1e-6f, 1e21f); }

void appendBytes(std::string& out, const Bytes& bytes) {
  out.push_back('"');
  base64::appendEncoded(out, bytes);
  out.push_back('"');
}

void appendNumber(std::string& out, std::string_view literal) {
  if (isNumberLiteral(literal)) {
    out += literal;
  } else {
    out.push_back('0');
  }
}

void appendRaw(std::string& out, const Raw& raw) {
  if (raw.text.empty()) {
    out += "null";
  } else {
    out += raw.text;
  }
}

}  // namespace foundation::json::detail
