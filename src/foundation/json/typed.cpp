// The non-template parts of typed reading and writing.

#include <charconv>
#include <cmath>
#include <limits>

#include "foundation/base64/base64.hpp"
#include "foundation/json/json.hpp"
#include "foundation/unicode/case_fold.hpp"

namespace foundation::json::detail {
namespace {

// The kind word for mismatch messages; arrays are called "list", and null or closing tokens fall
// back to "value".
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

// Empty for top-level values, otherwise a suffix with the name quoted and escaped.
std::string forMember(std::string_view member) {
  if (member.empty()) return {};
  return " for member " + quote(member);
}

// Literal text for a message: long literals are cut so that a message stays
// a line.
std::string shown(std::string_view literal) {
  // A literal over 40 characters shows its first 40 followed by "...".
  constexpr size_t kShown = 40;
  if (literal.size() <= kShown) return std::string(literal);
  return std::string(literal.substr(0, kShown)) + "...";
}

bool outOfRange(Reader& reader, const Token& token, std::string_view member) {
  return reader.fail(Error("json: number " + shown(token.raw) + " out of range" + forMember(member)));
}

// A number without fraction or exponent.
bool wholeNumber(Reader& reader, const Token& token, std::string_view member) {
  if (token.kind != TokenKind::number) return mismatch(reader, token, "integer", member);
  // For numbers, `plain` holds the tokenizer's whole flag, so the search runs only when that flag
  // is unset; then "1e3" is refused for its exponent even though its value is whole.
  if (!token.plain && token.raw.find_first_of(".eE") != std::string_view::npos) {
    return reader.fail(Error("json: number " + shown(token.raw) + " is not a whole number" + forMember(member)));
  }
  return true;
}

}  // namespace

// Called when no token came: reports the tokenizer's own error if it failed, otherwise a plain
// end-of-value error.
bool Reader::noToken() {
  if (tokens.failed()) return fail(tokens.error());
  return fail(Error("json: unexpected end of value"));
}

// Keeps the latest error and always returns false, so readers can return its result directly.
bool Reader::fail(Error error) {
  error_.emplace(std::move(error));
  return false;
}

bool Reader::check(Status status) {
  if (status) return true;
  return fail(std::move(status.error()));
}

// `ok` false requires that fail stored an error, since *error_ is moved out.
Status Reader::result(bool ok) {
  if (ok) return {};
  return std::unexpected(std::move(*error_));
}

// E.g. a string token for integer member "id" gives: json: cannot decode string into integer
// member "id".
bool mismatch(Reader& reader, const Token& found, std::string_view wanted, std::string_view member) {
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
  return reader.fail(Error(std::move(text)));
}

bool unknownMember(Reader& reader, std::string_view name) {
  return reader.fail(Error("json: unknown member " + quote(name)));
}

// The caller's bounds narrow the int64 range: "300" with min -128 and max 127 is out of range, and
// text beyond int64 fails inside from_chars with the same message.
bool readSignedSlow(Reader& reader, const Token& token, int64_t min, int64_t max, int64_t& out,
                    std::string_view member) {
  if (!wholeNumber(reader, token, member)) return false;
  int64_t value = 0;
  const char* end = token.raw.data() + token.raw.size();
  auto [stop, error] = std::from_chars(token.raw.data(), end, value);
  // `stop != end` refuses any token that from_chars cannot read completely.
  if (error != std::errc() || stop != end || value < min || value > max) return outOfRange(reader, token, member);
  out = value;
  return true;
}

bool readUnsignedSlow(Reader& reader, const Token& token, uint64_t max, uint64_t& out, std::string_view member) {
  if (!wholeNumber(reader, token, member)) return false;
  // from_chars would refuse the sign too, but say why: negative numbers never
  // fit an unsigned field (not even -0).
  if (token.raw.front() == '-') return outOfRange(reader, token, member);
  uint64_t value = 0;
  const char* end = token.raw.data() + token.raw.size();
  auto [stop, error] = std::from_chars(token.raw.data(), end, value);
  if (error != std::errc() || stop != end || value > max) return outOfRange(reader, token, member);
  out = value;
  return true;
}

bool readDouble(Reader& reader, const Token& token, double& out, std::string_view member) {
  if (token.kind != TokenKind::number) return mismatch(reader, token, "number", member);
  double value = 0;
  const char* end = token.raw.data() + token.raw.size();
  auto [stop, error] = std::from_chars(token.raw.data(), end, value);
  // A second parse tells underflow from overflow.
  if (error == std::errc::result_out_of_range) {
    // Too small to represent reads as zero; too large is refused.
    if (std::strtod(std::string(token.raw).c_str(), nullptr) != 0.0 || stop != end) {
      return outOfRange(reader, token, member);
    }
    // Keeps the sign: "-1e-400" reads as -0.0.
    value = token.raw.front() == '-' ? -0.0 : 0.0;
  } else if (error != std::errc() || stop != end) {
    return outOfRange(reader, token, member);
  }
  out = value;
  return true;
}

bool readFloat(Reader& reader, const Token& token, float& out, std::string_view member) {
  double value = 0;
  if (!readDouble(reader, token, value, member)) return false;
  // Magnitudes above float's largest finite value are refused; others are narrowed by the cast,
  // which may round.
  if (std::fabs(value) > std::numeric_limits<float>::max()) return outOfRange(reader, token, member);
  out = static_cast<float>(value);
  return true;
}

bool readBytes(Reader& reader, const Token& token, Bytes& out, std::string_view member) {
  if (token.kind != TokenKind::string) return mismatch(reader, token, "byte string", member);
  std::string decoded;
  std::string_view text(token.raw.data() + 1, token.raw.size() - 2);
  // Only non-plain strings, with escapes or high bytes, are decoded; otherwise base64 reads the
  // text between the quotes directly.
  if (!token.plain) {
    appendUnquoted(decoded, token.raw);
    text = decoded;
  }
  auto bytes = base64::decode(text);
  // The base64 error is kept, prefixed with the member context.
  if (!bytes) return reader.fail(Error::wrap("json: invalid byte string" + forMember(member) + ": ", bytes.error()));
  out = Bytes(std::move(*bytes));
  return true;
}

bool readNumber(Reader& reader, const Token& token, Number& out, std::string_view member) {
  if (token.kind != TokenKind::number) return mismatch(reader, token, "number", member);
  // Keeps the literal unconverted, so no digits are lost.
  out.text.assign(token.raw);
  return true;
}

bool readRaw(Reader& reader, const Token& token, Raw& out) {
  // Stores the exact source text of the value, nested containers included.
  auto captured = captureValue(reader.tokens, token);
  if (!captured) return reader.fail(std::move(captured.error()));
  out.text.assign(*captured);
  return true;
}

bool readAnyValue(Reader& reader, const Token& token, Value& out) {
  auto value = parseValue(reader.tokens, token);
  if (!value) return reader.fail(std::move(value.error()));
  out = std::move(*value);
  return true;
}

bool skipMember(Reader& reader, const Token& token) { return reader.check(skipValue(reader.tokens, token)); }

// A repeated name clears `distinct` but is still appended, so indices follow the order of add
// calls; each add scans all earlier names.
void NameCollector::add(std::string_view name) {
  for (const std::string& seen : table.names) {
    if (seen == name) table.distinct = false;
  }
  table.names.emplace_back(name);
}

// Exact matches win over ASCII case-insensitive ones, and within each pass the earliest name wins;
// -1 when neither matches. With names {"id", "ID"}, "ID" gives 1 and "Id" gives 0.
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
  // 24 bytes hold any int64 (at most 20 characters with the sign), so the error is not checked.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void appendUnsigned(std::string& out, uint64_t value) {
  char buffer[24];
  // A uint64 has at most 20 digits, so the buffer always fits.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

namespace {

// Plain notation for ordinary magnitudes, exponent notation for very small or
// very large ones, the exponent without a leading zero ("1e-7").
template <class F>
void appendFloating(std::string& out, F value, F smallest, F largest) {
  // JSON has no NaN or infinity, so those are written as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  const F magnitude = std::fabs(value);
  // Zero stays in plain notation; 1e-7 and 1e21 take exponents, while 0.000001 and 1e20 do not.
  const bool exponent = magnitude != 0 && (magnitude < smallest || magnitude >= largest);
  char buffer[64];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(end - buffer);
  // Drops a leading zero from a negative exponent: "1e-07" has n = 5, and its last two bytes
  // become "7", giving "1e-7". Positive exponents such as "1e+21" keep their form.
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
    // Text that is not exactly one number literal, the empty text included, is written as 0 so the
    // output stays valid JSON.
    out.push_back('0');
  }
}

void appendRaw(std::string& out, const Raw& raw) {
  // An empty Raw is written as null; any other text goes out as it is, unchecked.
  if (raw.text.empty()) {
    out += "null";
  } else {
    out += raw.text;
  }
}

}  // namespace foundation::json::detail
