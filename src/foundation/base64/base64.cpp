/*
 * Converts between bytes and standard base64 text. Encoding writes straight into a resized string:
 * four characters for each three bytes, with '=' padding for a short last group, and encode is
 * built on appendEncoded. Decoding looks each character up in a 256-entry table built at compile
 * time, where bytes outside the alphabet map to kInvalid. On a bad length, character or padding
 * bit it returns an Error instead of partial output.
 */
#include "foundation/base64/base64.hpp"

#include <array>

namespace foundation::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

// Every entry starts as kInvalid and only the 64 alphabet characters get their index, so any other
// byte, including '=', is rejected by the lookup.
constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecode = makeDecodeTable();

}  // namespace

void appendEncoded(std::string& out, std::span<const uint8_t> bytes) {
  const size_t start = out.size();
  // Example: 5 bytes give (5+2)/3*4 = 8 characters, that is one full group of four, then three
  // characters and one '='.
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return;
  uint32_t v = uint32_t{bytes[i]} << 16;
  if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
  *o++ = kAlphabet[v >> 18];
  *o++ = kAlphabet[(v >> 12) & 63];
  *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  *o++ = '=';
}

std::string encode(std::span<const uint8_t> bytes) {
  std::string out;
  appendEncoded(out, bytes);
  return out;
}

Result<std::vector<uint8_t>> decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("base64: length is not a multiple of four");
  size_t padding = 0;
  // Only the last two characters are checked for '='; an '=' anywhere else reaches the table and
  // fails as an invalid character.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  // The padded last quartet is handled on its own, so the loop covers only the unpadded groups.
  const size_t full = text.size() - (padding ? 4 : 0);
  for (size_t i = 0; i < full; i += 4) {
    const uint8_t a = kDecode[static_cast<unsigned char>(text[i])];
    const uint8_t b = kDecode[static_cast<unsigned char>(text[i + 1])];
    const uint8_t c = kDecode[static_cast<unsigned char>(text[i + 2])];
    const uint8_t d = kDecode[static_cast<unsigned char>(text[i + 3])];
    // Valid values are below 64; kInvalid has the top bits set.
    if ((a | b | c | d) & 0xC0) return fail("base64: invalid character");
    const uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  if (padding) {
    const std::string_view last = text.substr(full);
    const uint8_t a = kDecode[static_cast<unsigned char>(last[0])];
    const uint8_t b = kDecode[static_cast<unsigned char>(last[1])];
    // With two '=' only one byte follows, so the third sextet is taken as zero.
    const uint8_t c = padding == 1 ? kDecode[static_cast<unsigned char>(last[2])] : 0;
    if (a == kInvalid || b == kInvalid || c == kInvalid) return fail("base64: invalid character");
    const uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6);
    // The bits below the last whole byte must be zero: otherwise two texts
    // would decode to the same bytes.
    if (padding == 2 ? (v & 0xFFFF) : (v & 0xFF)) return fail("base64: non-zero padding bits");
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (padding == 1) out.push_back(static_cast<uint8_t>(v >> 8));
  }
  return out;
}

}  // namespace foundation::base64
