#pragma once
// JSON for records and messages: a streaming tokenizer that keeps numbers as
// written, a generic value, and typed reading and writing of record structs.
//
// The writing rules fix the bytes of every record (some records are digested,
// so the bytes are the contract): compact, members in field order, members
// marked omitEmpty left out when empty, free-form maps sorted by key bytes,
// "<" ">" "&" U+2028 U+2029 escaped, invalid UTF-8 written as U+FFFD, byte
// strings as padded standard base64.
//
// The reading rules are shared by every reader so that no two readers
// disagree about one text: only the first value is read, member names match
// exactly and then case-insensitively, the last of repeated members wins,
// unknown members are ignored (or refused on request), null leaves the field
// at its initial value, integers must be whole and in range.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/errors/error.hpp"

namespace foundation::json {

// ---------------------------------------------------------------- tokens

enum class TokenKind : uint8_t {
  beginObject,
  endObject,
  beginArray,
  endArray,
  string,
  number,
  trueLiteral,
  falseLiteral,
  null,
};

struct Token {
  TokenKind kind;
  // The exact input bytes of the token: strings with their quotes and
  // escapes, numbers as written, one byte for a delimiter.
  std::string_view raw;
  // Byte offset of the token in the input.
  size_t offset;
  // Set by the tokenizer on a string that holds no escape and only ASCII
  // (its text is exactly the bytes between the quotes) and on a number
  // without fraction or exponent; readers may then skip decoding work.
  bool plain = false;
};

// Deepest nesting the tokenizer accepts; deeper input is refused rather than
// letting memory or recursion grow with the input.
inline constexpr size_t maxDepth = 10000;

// Streams the tokens of the first JSON value of its input, checking the
// grammar (RFC 8259) as it goes. Separators (":" and ",") are checked but not
// returned. The input must outlive the tokenizer and its tokens. After an
// error every further call returns the same error.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view input);

  // The next token of the first value, or std::nullopt once that value is
  // complete. What follows the first value is not looked at.
  Result<std::optional<Token>> next();
  // The same without the result wrapper, for loops over many tokens: the
  // next token into `out` and true, or false once the first value is
  // complete or after an error (failed() tells which).
  bool advance(Token& out);
  bool failed() const { return state_ == State::failed; }
  // The error that stopped the tokenizer; only while failed().
  const Error& error() const { return *error_; }

  // True when another element follows in the current array or object, that
  // is when the next token is neither a closing delimiter nor missing. Looks
  // ahead without consuming anything.
  bool more() const;
  // The last string token returned was an object member name.
  bool atMemberName() const { return atMemberName_; }
  // Number of arrays and objects currently open.
  size_t depth() const { return stack_.size(); }
  // Bytes consumed so far: the end of the last token returned.
  size_t offset() const { return pos_; }
  // After the first value: only JSON whitespace remains in the input.
  bool onlyWhitespaceRemains() const;
  std::string_view input() const { return input_; }

 private:
  enum class State : uint8_t { value, firstElement, firstMember, memberName, colon, afterValue, done, failed };

  // Each returns true with the token in `out`, or false after recording an
  // error.
  bool value(size_t at, Token& out);
  bool name(size_t at, Token& out);
  bool close(size_t at, Token& out);
  bool scalarDone(TokenKind kind, size_t at, size_t end, bool plain, Token& out);
  // Records the error (sticky); returns false.
  bool syntax(std::string_view what, size_t at);
  // Records the error for byte `c` at `at`, which the current state does not
  // allow; returns false.
  bool misplaced(char c, size_t at);
  size_t skipSpace(size_t at) const;
  // The end of the string token at `at`, or npos after recording an error;
  // `plain` tells whether it holds no escape and only ASCII.
  size_t scanString(size_t at, bool& plain);
  // The rest of scanString from byte `i`, the first that is not plain text.
  size_t scanStringRest(size_t at, size_t i, unsigned high, bool& plain);

  std::string_view input_;
  size_t pos_ = 0;
  std::vector<char> stack_;  // '{' or '[' per open container
  State state_ = State::value;
  bool atMemberName_ = false;
  std::optional<Error> error_;
};

// Reads past the rest of the value that starts with `first` (the token just
// returned by `tokens`): a scalar needs nothing more, an array or object is
// read up to its closing delimiter.
Status skipValue(Tokenizer& tokens, const Token& first);
// Like skipValue, and returns the exact input bytes of the whole value.
Result<std::string_view> captureValue(Tokenizer& tokens, const Token& first);

// Decodes a raw string token (with its quotes). Escapes are decoded; invalid
// UTF-8 and lone surrogate escapes become U+FFFD (one per invalid byte).
// A text that is not exactly one JSON string is an error.
Result<std::string> unquote(std::string_view rawString);

// Appends `text` as a JSON string by the writing rules.
void appendQuoted(std::string& out, std::string_view text);
std::string quote(std::string_view text);

// True when `text` is a JSON number literal (RFC 8259 grammar).
bool isNumberLiteral(std::string_view text);

// ---------------------------------------------------------------- generic value

// Any JSON value. Numbers keep their literal text; objects keep their members
// in input order, duplicates included.
class Value {
 public:
  enum class Kind : uint8_t { null, boolean, number, string, array, object };
  using Member = std::pair<std::string, Value>;

  Value() = default;  // null
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Takes nested arrays and objects apart one level at a time, so that a
  // value nested as deeply as the parser allows is freed without a call per
  // level (which would overflow the stack of an unoptimised build).
  ~Value();
  static Value boolean(bool value);
  // A number from its literal text. Text that is not a number literal is
  // written as 0 (see encode).
  static Value number(std::string literal);
  static Value integer(int64_t value);
  static Value unsignedInteger(uint64_t value);
  static Value string(std::string text);
  static Value array(std::vector<Value> items);
  static Value object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::null; }
  bool isBool() const { return kind_ == Kind::boolean; }
  bool isNumber() const { return kind_ == Kind::number; }
  bool isString() const { return kind_ == Kind::string; }
  bool isArray() const { return kind_ == Kind::array; }
  bool isObject() const { return kind_ == Kind::object; }

  // Each accessor returns an empty/false value for a value of another kind.
  bool asBool() const;
  const std::string& numberText() const;
  const std::string& text() const;
  const std::vector<Value>& items() const;
  const std::vector<Member>& members() const;
  // The last member with exactly this name (the one a typed read takes), or
  // nullptr.
  const Value* find(std::string_view name) const;

  // Numbers as integers: std::nullopt unless the literal is a whole number
  // in range (no fraction or exponent).
  std::optional<int64_t> asInt64() const;
  std::optional<uint64_t> asUint64() const;

  // Same kind and content; numbers compare by literal text.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // Moves the items or member values of an array or object to `into`,
  // leaving this value an empty container.
  void releaseChildren(std::vector<Value>& into);

  Kind kind_ = Kind::null;
  std::variant<std::monostate, bool, std::string, std::vector<Value>, std::vector<Member>> data_;
};

// Parses the first JSON value of the input; what follows is not looked at.
Result<Value> parse(std::string_view input);
// Parses one JSON value that must be followed only by whitespace.
Result<Value> parseComplete(std::string_view input);
// Builds the value that starts with `first` (just returned by `tokens`).
Result<Value> parseValue(Tokenizer& tokens, const Token& first);

// ---------------------------------------------------------------- typed records

// Marks a member that is left out when its value is empty: the empty text,
// zero, false, an absent optional, an empty list, map or byte string, a null
// Value, an empty Raw or Number.
inline constexpr struct OmitEmpty {
} omitEmpty{};

// A byte string, written as padded standard base64 and read strictly.
struct Bytes : std::vector<uint8_t> {
  using std::vector<uint8_t>::vector;
  Bytes() = default;
  Bytes(std::vector<uint8_t> bytes) : std::vector<uint8_t>(std::move(bytes)) {}
};

// A member's value captured as its exact input bytes and written back
// verbatim. Empty means absent and is written as null.
struct Raw {
  std::string text;
  friend bool operator==(const Raw&, const Raw&) = default;
};

// A number kept as its literal text, for callers that must see the number
// exactly as written. Empty text, or text that is not a number literal, is
// written as 0.
struct Number {
  std::string text;
  friend bool operator==(const Number&, const Number&) = default;
};

struct DecodeOptions {
  // Refuse members the record type does not know (at every level of
  // described structs; free-form maps take any key).
  bool refuseUnknownMembers = false;
};

// A record type describes its members once, in field order:
//
//   struct Installation {
//     int64_t schema = 0;
//     std::string target;
//     std::optional<Pending> pending;
//     template <class V> void describe(V& v) {
//       v("schema", schema); v("target", target); v("pending", pending, json::omitEmpty);
//     }
//   };
//
// Member names must be ASCII. Supported member types: bool, the standard
// integer types (not plain char), double, float, std::string, Bytes,
// std::vector<T>, std::map<std::string, T>, std::optional<T>, described
// structs, Value, Raw and Number.
//
// A member present in the input replaces the field's whole value (a nested
// struct, list or map is rebuilt, not merged), so the last of several members
// that map to one field wins outright. On failure `out` may hold part of the
// input.
template <class T>
Status decode(std::string_view input, T& out, DecodeOptions options = {});
// Decodes an already parsed value by the same rules (Raw members then hold
// the compact encoding of their value).
template <class T>
Status decodeValue(const Value& value, T& out, DecodeOptions options = {});

// Compact, no trailing newline.
template <class T>
std::string encode(const T& value);
template <class T>
void encodeTo(std::string& out, const T& value);
// Object members in stored order.
std::string encode(const Value& value);

}  // namespace foundation::json

#include "foundation/json/detail/typed.hpp"
