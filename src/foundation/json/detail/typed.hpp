#pragma once
// Typed reading and writing of described records. Included by json.hpp; use
// decode, decodeValue, encode and encodeTo from there.

#include <concepts>
#include <limits>
#include <type_traits>

namespace foundation::json {
namespace detail {

// ---------------------------------------------------------------- type traits

struct Probe {
  template <class F>
  void operator()(std::string_view, F&) {}
  template <class F>
  void operator()(std::string_view, F&, OmitEmpty) {}
};

template <class T>
concept Describable = std::is_class_v<T> && requires(T& t, Probe& p) { t.describe(p); };

template <class T>
inline constexpr bool isVector = false;
template <class T, class A>
inline constexpr bool isVector<std::vector<T, A>> = true;

template <class T>
inline constexpr bool isMap = false;
template <class T, class C, class A>
inline constexpr bool isMap<std::map<std::string, T, C, A>> = true;

template <class T>
inline constexpr bool isOptional = false;
template <class T>
inline constexpr bool isOptional<std::optional<T>> = true;

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                  !std::same_as<T, char32_t>;

template <class T>
inline constexpr bool alwaysFalse = false;

// ---------------------------------------------------------------- reading
//
// Every token of a document passes through the functions below, so they carry
// no result object per token or field: each returns true, or records the
// error in the Reader and returns false; decode turns that into its Status
// once.

void appendUnquoted(std::string& out, std::string_view raw);
// The decoded name of a member name token: a view of the token when it holds
// no escapes and no non-ASCII byte, otherwise decoded into `scratch`.
std::string_view memberName(std::string_view raw, std::string& scratch);

class Reader {
 public:
  Reader(std::string_view input, DecodeOptions options) : tokens(input), options(options) {}
  // The next token inside a value into `out`; false after recording the
  // error (the end of the first value is an error here).
  bool take(Token& out) { return tokens.advance(out) || noToken(); }
  // Decoded member name; valid until the next call.
  std::string_view name(const Token& token) {
    if (token.plain) return std::string_view(token.raw.data() + 1, token.raw.size() - 2);
    return memberName(token.raw, scratch_);
  }
  // Records the error of the read; returns false.
  bool fail(Error error);
  // Records the error of a failed status; returns whether it succeeded.
  bool check(Status status);
  // The outcome of the read.
  Status result(bool ok);

  Tokenizer tokens;
  DecodeOptions options;

 private:
  bool noToken();
  std::string scratch_;
  std::optional<Error> error_;
};

// Each records "cannot decode <kind> into <wanted>" and returns false.
bool mismatch(Reader& reader, const Token& found, std::string_view wanted, std::string_view member);
bool unknownMember(Reader& reader, std::string_view name);
// Any integer token, with every error.
bool readSignedSlow(Reader& reader, const Token& token, int64_t min, int64_t max, int64_t& out,
                    std::string_view member);
bool readUnsignedSlow(Reader& reader, const Token& token, uint64_t max, uint64_t& out, std::string_view member);
bool readDouble(Reader& reader, const Token& token, double& out, std::string_view member);
bool readFloat(Reader& reader, const Token& token, float& out, std::string_view member);
bool readBytes(Reader& reader, const Token& token, Bytes& out, std::string_view member);
bool readNumber(Reader& reader, const Token& token, Number& out, std::string_view member);
bool readRaw(Reader& reader, const Token& token, Raw& out);
bool readAnyValue(Reader& reader, const Token& token, Value& out);
bool skipMember(Reader& reader, const Token& token);

inline bool readBool(Reader& reader, const Token& token, bool& out, std::string_view member) {
  if (token.kind == TokenKind::trueLiteral || token.kind == TokenKind::falseLiteral) {
    out = token.kind == TokenKind::trueLiteral;
    return true;
  }
  return mismatch(reader, token, "boolean", member);
}

// The usual integer, a whole number of at most 18 digits in range, is read
// in line; anything else goes to the slow reader.
inline bool readSigned(Reader& reader, const Token& token, int64_t min, int64_t max, int64_t& out,
                       std::string_view member) {
  if (token.kind == TokenKind::number && token.plain) {
    // The tokenizer checked the grammar: an optional minus, then digits.
    const char* p = token.raw.data();
    const char* end = p + token.raw.size();
    const bool negative = *p == '-';
    p += negative;
    if (end - p <= 18) {
      int64_t value = 0;
      for (; p < end; ++p) value = value * 10 + (*p - '0');
      if (negative) value = -value;
      if (value >= min && value <= max) {
        out = value;
        return true;
      }
    }
  }
  return readSignedSlow(reader, token, min, max, out, member);
}

inline bool readUnsigned(Reader& reader, const Token& token, uint64_t max, uint64_t& out, std::string_view member) {
  if (token.kind == TokenKind::number && token.plain && token.raw.front() != '-' && token.raw.size() <= 19) {
    uint64_t value = 0;
    for (char c : token.raw) value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value <= max) {
      out = value;
      return true;
    }
  }
  return readUnsignedSlow(reader, token, max, out, member);
}

inline bool readString(Reader& reader, const Token& token, std::string& out, std::string_view member) {
  if (token.kind != TokenKind::string) return mismatch(reader, token, "text", member);
  if (token.plain) {
    // No escape and nothing to check as UTF-8: the text is the bytes
    // between the quotes.
    out.assign(token.raw.data() + 1, token.raw.size() - 2);
  } else {
    out.clear();
    appendUnquoted(out, token.raw);
  }
  return true;
}

// The member names of a described type, in field order.
struct FieldTable {
  std::vector<std::string> names;
  // No name appears twice, so an exact match is the only exact match.
  bool distinct = true;
  // Exact match first, then the case-insensitive fold; -1 when none.
  int find(std::string_view name) const;
  // The same, trying field `hint` first: members mostly come in field order.
  int find(std::string_view name, size_t hint) const {
    if (distinct && hint < names.size() && names[hint] == name) return static_cast<int>(hint);
    return find(name);
  }
};

struct NameCollector {
  FieldTable& table;
  template <class F>
  void operator()(std::string_view name, F&) {
    add(name);
  }
  template <class F>
  void operator()(std::string_view name, F&, OmitEmpty) {
    add(name);
  }
  void add(std::string_view name);
};

// Names do not depend on the instance, so the table is built once per type
// from whichever instance comes first.
template <class T>
const FieldTable& fieldTable(T& sample) {
  static const FieldTable table = [&sample] {
    FieldTable built;
    NameCollector collector{built};
    sample.describe(collector);
    return built;
  }();
  return table;
}

template <class T>
bool read(Reader& reader, const Token& token, T& out, std::string_view member);

// Decodes one member's value into the field with the given index.
struct FieldReader {
  Reader& reader;
  const Token& token;
  size_t target;
  size_t index = 0;
  bool ok = true;

  template <class F>
  void operator()(std::string_view name, F& field) {
    if (index++ == target) ok = read(reader, token, field, name);
  }
  template <class F>
  void operator()(std::string_view name, F& field, OmitEmpty) {
    (*this)(name, field);
  }
};

// Reads an object into `out` member by member; fields without a member keep
// their values.
template <class T>
bool readStruct(Reader& reader, const Token& first, T& out, std::string_view member) {
  if (first.kind == TokenKind::null) return true;
  if (first.kind != TokenKind::beginObject) return mismatch(reader, first, "object", member);
  const FieldTable& table = fieldTable(out);
  size_t hint = 0;
  Token nameToken;
  Token value;
  for (;;) {
    if (!reader.take(nameToken)) return false;
    if (nameToken.kind == TokenKind::endObject) return true;
    const std::string_view name = reader.name(nameToken);
    const int index = table.find(name, hint);
    if (index < 0 && reader.options.refuseUnknownMembers) return unknownMember(reader, name);
    if (!reader.take(value)) return false;
    if (index < 0) {
      if (!skipMember(reader, value)) return false;
      continue;
    }
    hint = static_cast<size_t>(index) + 1;
    FieldReader field{reader, value, static_cast<size_t>(index)};
    out.describe(field);
    if (!field.ok) return false;
  }
}

template <class T>
bool read(Reader& reader, const Token& token, T& out, std::string_view member) {
  if (token.kind == TokenKind::null) {
    // Null leaves a field at its initial value; lists, maps, byte strings and
    // optionals it empties, a Value it makes null, a Raw captures it as is.
    if constexpr (isVector<T> || isMap<T> || std::same_as<T, Bytes>) {
      out.clear();
    } else if constexpr (isOptional<T>) {
      out.reset();
    } else if constexpr (std::same_as<T, Value>) {
      out = Value();
    } else if constexpr (std::same_as<T, Raw>) {
      out.text.assign(token.raw);
    }
    return true;
  }
  if constexpr (std::same_as<T, bool>) {
    return readBool(reader, token, out, member);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      int64_t value = 0;
      if (!readSigned(reader, token, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), value, member)) {
        return false;
      }
      out = static_cast<T>(value);
      return true;
    } else {
      uint64_t value = 0;
      if (!readUnsigned(reader, token, std::numeric_limits<T>::max(), value, member)) return false;
      out = static_cast<T>(value);
      return true;
    }
  } else if constexpr (std::same_as<T, double>) {
    return readDouble(reader, token, out, member);
  } else if constexpr (std::same_as<T, float>) {
    return readFloat(reader, token, out, member);
  } else if constexpr (std::same_as<T, std::string>) {
    return readString(reader, token, out, member);
  } else if constexpr (std::same_as<T, Bytes>) {
    return readBytes(reader, token, out, member);
  } else if constexpr (std::same_as<T, Number>) {
    return readNumber(reader, token, out, member);
  } else if constexpr (std::same_as<T, Raw>) {
    return readRaw(reader, token, out);
  } else if constexpr (std::same_as<T, Value>) {
    return readAnyValue(reader, token, out);
  } else if constexpr (isOptional<T>) {
    using Item = typename T::value_type;
    Item item{};
    bool ok;
    if constexpr (Describable<Item>) {
      // The fresh item is already the new record a member replaces the old
      // one with.
      ok = readStruct(reader, token, item, member);
    } else {
      ok = read(reader, token, item, member);
    }
    if (ok) out = std::move(item);
    return ok;
  } else if constexpr (isVector<T>) {
    if (token.kind != TokenKind::beginArray) return mismatch(reader, token, "list", member);
    out.clear();
    Token element;
    for (;;) {
      if (!reader.take(element)) return false;
      if (element.kind == TokenKind::endArray) return true;
      using Item = typename T::value_type;
      if constexpr (std::same_as<Item, bool>) {
        bool item = false;
        if (!read(reader, element, item, member)) return false;
        out.push_back(item);
      } else {
        // Read in place: records in a list can be large, and a new element
        // is already the fresh record a member would replace.
        Item& item = out.emplace_back();
        bool ok;
        if constexpr (Describable<Item>) {
          ok = readStruct(reader, element, item, member);
        } else {
          ok = read(reader, element, item, member);
        }
        if (!ok) return false;
      }
    }
  } else if constexpr (isMap<T>) {
    if (token.kind != TokenKind::beginObject) return mismatch(reader, token, "map", member);
    out.clear();
    Token key;
    Token value;
    for (;;) {
      if (!reader.take(key)) return false;
      if (key.kind == TokenKind::endObject) return true;
      std::string name(reader.name(key));
      if (!reader.take(value)) return false;
      typename T::mapped_type item{};
      if (!read(reader, value, item, member)) return false;
      out.insert_or_assign(std::move(name), std::move(item));
    }
  } else if constexpr (Describable<T>) {
    // A member present replaces the whole nested record.
    T fresh{};
    if (!readStruct(reader, token, fresh, member)) return false;
    out = std::move(fresh);
    return true;
  } else {
    static_assert(alwaysFalse<T>, "type cannot be decoded from JSON");
  }
}

// ---------------------------------------------------------------- writing

void appendSigned(std::string& out, int64_t value);
void appendUnsigned(std::string& out, uint64_t value);
// Shortest text that reads back exactly; not finite values are written as
// null, since JSON has no text for them.
void appendDouble(std::string& out, double value);
void appendFloat(std::string& out, float value);
void appendBytes(std::string& out, const Bytes& bytes);
void appendNumber(std::string& out, std::string_view literal);
void appendRaw(std::string& out, const Raw& raw);
void appendValue(std::string& out, const Value& value);

template <class T>
void write(std::string& out, const T& value);

template <class T>
bool isEmpty(const T& value) {
  if constexpr (std::same_as<T, bool>) {
    return !value;
  } else if constexpr (Integer<T> || std::floating_point<T>) {
    return value == 0;
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, Bytes> || isVector<T> || isMap<T>) {
    return value.empty();
  } else if constexpr (isOptional<T>) {
    return !value.has_value();
  } else if constexpr (std::same_as<T, Value>) {
    return value.isNull();
  } else if constexpr (std::same_as<T, Raw> || std::same_as<T, Number>) {
    return value.text.empty();
  } else {
    return false;  // a nested record is never empty
  }
}

struct FieldWriter {
  std::string& out;
  bool first = true;

  template <class F>
  void operator()(std::string_view name, const F& field) {
    if (!first) out.push_back(',');
    first = false;
    appendQuoted(out, name);
    out.push_back(':');
    write(out, field);
  }
  template <class F>
  void operator()(std::string_view name, const F& field, OmitEmpty) {
    if (!isEmpty(field)) (*this)(name, field);
  }
};

template <class T>
void write(std::string& out, const T& value) {
  if constexpr (std::same_as<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      appendSigned(out, value);
    } else {
      appendUnsigned(out, value);
    }
  } else if constexpr (std::same_as<T, double>) {
    appendDouble(out, value);
  } else if constexpr (std::same_as<T, float>) {
    appendFloat(out, value);
  } else if constexpr (std::same_as<T, std::string>) {
    appendQuoted(out, value);
  } else if constexpr (std::same_as<T, Bytes>) {
    appendBytes(out, value);
  } else if constexpr (std::same_as<T, Number>) {
    appendNumber(out, value.text);
  } else if constexpr (std::same_as<T, Raw>) {
    appendRaw(out, value);
  } else if constexpr (std::same_as<T, Value>) {
    appendValue(out, value);
  } else if constexpr (isOptional<T>) {
    if (value) {
      write(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (isVector<T>) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : value) {
      if (!first) out.push_back(',');
      first = false;
      write(out, static_cast<const typename T::value_type&>(item));
    }
    out.push_back(']');
  } else if constexpr (isMap<T>) {
    // std::string keys order by unsigned bytes, which is the required order.
    out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : value) {
      if (!first) out.push_back(',');
      first = false;
      appendQuoted(out, key);
      out.push_back(':');
      write(out, item);
    }
    out.push_back('}');
  } else if constexpr (Describable<T>) {
    out.push_back('{');
    FieldWriter writer{out};
    // describe() is written once for reading and writing; the writer only
    // reads the fields.
    const_cast<T&>(value).describe(writer);
    out.push_back('}');
  } else {
    static_assert(alwaysFalse<T>, "type cannot be encoded as JSON");
  }
}

}  // namespace detail

template <class T>
Status decode(std::string_view input, T& out, DecodeOptions options) {
  detail::Reader reader(input, options);
  Token first;
  bool ok = reader.take(first);
  if (ok) {
    if constexpr (detail::Describable<T>) {
      ok = detail::readStruct(reader, first, out, {});
    } else {
      ok = detail::read(reader, first, out, {});
    }
  }
  return reader.result(ok);
}

template <class T>
Status decodeValue(const Value& value, T& out, DecodeOptions options) {
  const std::string text = encode(value);
  return decode(text, out, options);
}

template <class T>
void encodeTo(std::string& out, const T& value) {
  detail::write(out, value);
}

template <class T>
std::string encode(const T& value) {
  std::string out;
  detail::write(out, value);
  return out;
}

}  // namespace foundation::json
