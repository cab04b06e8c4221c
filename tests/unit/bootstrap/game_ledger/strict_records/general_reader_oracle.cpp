#include "general_reader_oracle.hpp"

#include <set>
#include <string>

#include "foundation/json/json.hpp"

namespace strict_oracle {

namespace json = foundation::json;

// RFC 3629 by code point: decode, then refuse overlong forms, surrogates
// and values above U+10FFFF.
bool referenceUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t point = 0;
    uint32_t smallest = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, point = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, point = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, point = lead & 0x07, smallest = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before any byte past the end is read.
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = point << 6 | (next & 0x3F);
    }
    // Example: C0 AF gives 0x2F, under the two-byte minimum of 0x80, so it is refused as overlong;
    // ED A0 80 gives 0xD800, inside the surrogate range.
    if (point < smallest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

namespace {

bool noDuplicateNames(const json::Value& value) {
  if (value.isArray()) {
    for (const json::Value& item : value.items()) {
      if (!noDuplicateNames(item)) return false;
    }
  }
  if (value.isObject()) {
    std::set<std::string> names;
    for (const auto& [name, member] : value.members()) {
      // Each object gets a fresh set, so the same name in sibling or nested objects is allowed;
      // the first repeat ends the walk.
      if (!names.insert(name).second || !noDuplicateNames(member)) return false;
    }
  }
  return true;
}

unsigned hexOf(std::string_view four) { return static_cast<unsigned>(std::stoul(std::string(four), nullptr, 16)); }

// The escapes of one string token (quotes included) the tokenizer accepted.
bool wellPairedEscapes(std::string_view raw) {
  for (size_t i = 1; i + 1 < raw.size(); ++i) {
    if (raw[i] != '\\') continue;
    if (raw[i + 1] != 'u') {
      ++i;
      continue;
    }
    const unsigned unit = hexOf(raw.substr(i + 2, 4));
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (raw.substr(i + 6, 2) != "\\u") return false;
      const unsigned low = hexOf(raw.substr(i + 8, 4));
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // Skips the rest of the twelve-character pair, and the loop's own increment supplies the
      // last step, just as += 5 does for a single six-character escape.
      i += 11;
    } else {
      i += 5;
    }
  }
  return true;
}

bool allStringsWellEscaped(std::string_view text) {
  json::Tokenizer tokens(text);
  for (;;) {
    auto token = tokens.next();
    if (!token || !*token) return true;  // the general reader already judged the syntax
    if ((*token)->kind == json::TokenKind::string && !wellPairedEscapes((*token)->raw)) return false;
  }
}

}  // namespace

bool generalReaderAdmits(std::string_view text) {
  if (!referenceUtf8(text)) return false;
  auto value = json::parseComplete(text);
  return value && value->isObject() && noDuplicateNames(*value) && allStringsWellEscaped(text);
}

}  // namespace strict_oracle
