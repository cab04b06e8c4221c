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

void appendUnquoted(std::string& out, std::string_view raw);
// The decoded name of a member name token: a view of the token when it holds
// no escapes and no non-ASCII byte, otherwise decoded into `scratch`.
std::string_view memberName(std::string_view raw, std::string& scratch);

class Reader {
 public:
  Reader(std::string_view input, DecodeOptions options) : tokens(input), options(options) {}
  // The next token inside a value (the end of the first value is an error).
  Result<Token> take();
  // Decoded member name; valid until the next call.
  std::string_view name(const Token& token) { return memberName(token.raw, scratch_); }

  Tokenizer tokens;
  DecodeOptions options;

 private:
  std::string scratch_;
};

Error mismatch(const Token& found, std::string_view wanted, std::string_view member);
Error unknownMember(std::string_view name);
Status readBool(const Token& token, bool& out, std::string_view member);
Status readSigned(const Token& token, int64_t min, int64_t max, int64_t& out, std::string_view member);
Status readUnsigned(const Token& token, uint64_t max, uint64_t& out, std::string_view member);
Status readDouble(const Token& token, double& out, std::string_view member);
Status readFloat(const Token& token, float& out, std::string_view member);
Status readString(const Token& token, std::string& out, std::string_view member);
Status readBytes(const Token& token, Bytes& out, std::string_view member);
Status readNumber(const Token& token, Number& out, std::string_view member);
Status readRaw(Reader& reader, const Token& token, Raw& out);
Status readAnyValue(Reader& reader, const Token& token, Value& out);

// The member names of a described type, in field order.
struct FieldTable {
  std::vector<std::string> names;
  // Exact match first, then the case-insensitive fold; -1 when none.
  int find(std::string_view name) const;
};

struct NameCollector {
  FieldTable& table;
  template <class F>
  void operator()(std::string_view name, F&) {
    table.names.emplace_back(name);
  }
  template <class F>
  void operator()(std::string_view name, F&, OmitEmpty) {
    table.names.emplace_back(name);
  }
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
Status read(Reader& reader, const Token& token, T& out, std::string_view member);

// Decodes one member's value into the field with the given index.
struct FieldReader {
  Reader& reader;
  const Token& token;
  size_t target;
  size_t index = 0;
  Status status{};

  template <class F>
  void operator()(std::string_view name, F& field) {
    if (index++ == target) status = read(reader, token, field, name);
  }
  template <class F>
  void operator()(std::string_view name, F& field, OmitEmpty) {
    (*this)(name, field);
  }
};

// Reads an object into `out` member by member; fields without a member keep
// their values.
template <class T>
Status readStruct(Reader& reader, const Token& first, T& out, std::string_view member) {
  if (first.kind == TokenKind::null) return {};
  if (first.kind != TokenKind::beginObject) return std::unexpected(mismatch(first, "object", member));
  const FieldTable& table = fieldTable(out);
  for (;;) {
    auto nameToken = reader.take();
    if (!nameToken) return std::unexpected(nameToken.error());
    if (nameToken->kind == TokenKind::endObject) return {};
    const std::string_view name = reader.name(*nameToken);
    const int index = table.find(name);
    if (index < 0 && reader.options.refuseUnknownMembers) return std::unexpected(unknownMember(name));
    auto value = reader.take();
    if (!value) return std::unexpected(value.error());
    if (index < 0) {
      if (auto skipped = skipValue(reader.tokens, *value); !skipped) return skipped;
      continue;
    }
    FieldReader field{reader, *value, static_cast<size_t>(index)};
    out.describe(field);
    if (!field.status) return field.status;
  }
}

template <class T>
Status read(Reader& reader, const Token& token, T& out, std::string_view member) {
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
    return {};
  }
  if constexpr (std::same_as<T, bool>) {
    return readBool(token, out, member);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      int64_t value = 0;
      auto status = readSigned(token, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), value, member);
      if (status) out = static_cast<T>(value);
      return status;
    } else {
      uint64_t value = 0;
      auto status = readUnsigned(token, std::numeric_limits<T>::max(), value, member);
      if (status) out = static_cast<T>(value);
      return status;
    }
  } else if constexpr (std::same_as<T, double>) {
    return readDouble(token, out, member);
  } else if constexpr (std::same_as<T, float>) {
    return readFloat(token, out, member);
  } else if constexpr (std::same_as<T, std::string>) {
    return readString(token, out, member);
  } else if constexpr (std::same_as<T, Bytes>) {
    return readBytes(token, out, member);
  } else if constexpr (std::same_as<T, Number>) {
    return readNumber(token, out, member);
  } else if constexpr (std::same_as<T, Raw>) {
    return readRaw(reader, token, out);
  } else if constexpr (std::same_as<T, Value>) {
    return readAnyValue(reader, token, out);
  } else if constexpr (isOptional<T>) {
    typename T::value_type item{};
    auto status = read(reader, token, item, member);
    if (status) out = std::move(item);
    return status;
  } else if constexpr (isVector<T>) {
    if (token.kind != TokenKind::beginArray) return std::unexpected(mismatch(token, "list", member));
    out.clear();
    for (;;) {
      auto element = reader.take();
      if (!element) return std::unexpected(element.error());
      if (element->kind == TokenKind::endArray) return {};
      using Item = typename T::value_type;
      if constexpr (std::same_as<Item, bool>) {
        bool item = false;
        if (auto status = read(reader, *element, item, member); !status) return status;
        out.push_back(item);
      } else {
        // Read in place: records in a list can be large, and a new element
        // is already the fresh record a member would replace.
        Item& item = out.emplace_back();
        Status status;
        if constexpr (Describable<Item>) {
          status = readStruct(reader, *element, item, member);
        } else {
          status = read(reader, *element, item, member);
        }
        if (!status) return status;
      }
    }
  } else if constexpr (isMap<T>) {
    if (token.kind != TokenKind::beginObject) return std::unexpected(mismatch(token, "map", member));
    out.clear();
    for (;;) {
      auto key = reader.take();
      if (!key) return std::unexpected(key.error());
      if (key->kind == TokenKind::endObject) return {};
      std::string name(reader.name(*key));
      auto value = reader.take();
      if (!value) return std::unexpected(value.error());
      typename T::mapped_type item{};
      if (auto status = read(reader, *value, item, member); !status) return status;
      out.insert_or_assign(std::move(name), std::move(item));
    }
  } else if constexpr (Describable<T>) {
    // A member present replaces the whole nested record.
    T fresh{};
    auto status = readStruct(reader, token, fresh, member);
    if (status) out = std::move(fresh);
    return status;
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
  auto first = reader.take();
  if (!first) return std::unexpected(first.error());
  if constexpr (detail::Describable<T>) {
    return detail::readStruct(reader, *first, out, {});
  } else {
    return detail::read(reader, *first, out, {});
  }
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
