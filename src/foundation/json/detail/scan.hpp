#pragma once
// Byte scanners shared by the tokenizer, the string decoder and the writer.
// Internal to the JSON library.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "foundation/unicode/utf8.hpp"

namespace foundation::json::detail {

static_assert(std::endian::native == std::endian::little, "the word scanners assume little-endian byte order");

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighs = 0x8080808080808080ULL;

// High bit set in each byte lane of `w` that is below `limit` (limit <= 128).
// The lowest flagged lane is exact; lanes above it may be flagged falsely,
// which is harmless since callers only take the lowest.
constexpr uint64_t lanesBelow(uint64_t w, uint8_t limit) { return (w - kOnes * limit) & ~w & kHighs; }
constexpr uint64_t lanesEqual(uint64_t w, uint8_t value) { return lanesBelow(w ^ (kOnes * value), 1); }

inline uint64_t load8(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The first byte at or after `i` that ends a plain string run: '"', '\\' or a
// control character; `n` when none.
inline size_t findStringSpecial(const unsigned char* p, size_t n, size_t i) {
  while (i + 8 <= n) {
    const uint64_t w = load8(p + i);
    const uint64_t m = lanesEqual(w, '"') | lanesEqual(w, '\\') | lanesBelow(w, 0x20);
    if (m) return i + (std::countr_zero(m) >> 3);
    i += 8;
  }
  for (; i < n; ++i) {
    const unsigned char c = p[i];
    if (c == '"' || c == '\\' || c < 0x20) return i;
  }
  return n;
}

// The first byte at or after `i` that is '\\' or not ASCII; `n` when none.
inline size_t findEscapeOrHigh(const unsigned char* p, size_t n, size_t i) {
  while (i + 8 <= n) {
    const uint64_t w = load8(p + i);
    const uint64_t m = lanesEqual(w, '\\') | (w & kHighs);
    if (m) return i + (std::countr_zero(m) >> 3);
    i += 8;
  }
  for (; i < n; ++i) {
    if (p[i] == '\\' || p[i] >= 0x80) return i;
  }
  return n;
}

inline bool isJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline size_t skipSpace(std::string_view s, size_t at) {
  while (at < s.size() && isJsonSpace(s[at])) ++at;
  return at;
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The end of the number literal that starts at `at`, or npos when the bytes
// there do not begin a valid literal. The literal ends at the first byte that
// cannot continue it.
inline size_t numberEnd(std::string_view s, size_t at) {
  const size_t n = s.size();
  size_t i = at;
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return std::string_view::npos;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (++i < n && isDigit(s[i])) {
    }
  } else {
    return std::string_view::npos;
  }
  if (i < n && s[i] == '.') {
    if (++i >= n || !isDigit(s[i])) return std::string_view::npos;
    while (++i < n && isDigit(s[i])) {
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !isDigit(s[i])) return std::string_view::npos;
    while (++i < n && isDigit(s[i])) {
    }
  }
  return i;
}

using unicode::utf8SequenceLength;

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace foundation::json::detail
