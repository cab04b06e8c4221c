#pragma once
// Byte scanners shared by the tokenizer, the string decoder and the writer.
// Internal to the JSON library.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "foundation/unicode/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// control character; `n` when none. `high` is made non-zero when a byte passed
// over is not ASCII, so that a caller can tell a pure ASCII run.
#if defined(__SSE2__)
inline size_t findStringSpecial(const unsigned char* p, size_t n, size_t i, unsigned& high) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  // Lanes that end a run: a quote, a backslash, or a byte at most 0x1F
  // (unsigned: the minimum with 0x1F is the byte itself).
  const auto special = [&](__m128i x) {
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                      _mm_cmpeq_epi8(_mm_min_epu8(x, lastControl), x));
    return static_cast<unsigned>(_mm_movemask_epi8(stop));
  };
  while (i + 16 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const unsigned stop = special(x);
    const unsigned highs = static_cast<unsigned>(_mm_movemask_epi8(x));
    if (stop != 0) {
      // (stop & -stop) - 1: the lanes below the first stop.
      high |= highs & ((stop & (0u - stop)) - 1);
      return i + static_cast<unsigned>(std::countr_zero(stop));
    }
    high |= highs;
    i += 16;
  }
  if (i >= n) return n;
  if (n >= 16) {
    // The last 16 bytes of the input, of which the first 16 - (n - i) were
    // already passed over.
    const size_t skip = 16 - (n - i);
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    const unsigned stop = special(x) >> skip;
    const unsigned highs = static_cast<unsigned>(_mm_movemask_epi8(x)) >> skip;
    if (stop != 0) {
      high |= highs & ((stop & (0u - stop)) - 1);
      return i + static_cast<unsigned>(std::countr_zero(stop));
    }
    high |= highs;
    return n;
  }
  for (; i < n; ++i) {
    const unsigned char c = p[i];
    if (c == '"' || c == '\\' || c < 0x20) return i;
    high |= c & 0x80;
  }
  return n;
}
#else
inline size_t findStringSpecial(const unsigned char* p, size_t n, size_t i, unsigned& high) {
  uint64_t highs = 0;
  while (i + 8 <= n) {
    const uint64_t w = load8(p + i);
    const uint64_t m = lanesEqual(w, '"') | lanesEqual(w, '\\') | lanesBelow(w, 0x20);
    if (m) {
      // Only the lanes below the first flagged one were passed over.
      const unsigned lane = static_cast<unsigned>(std::countr_zero(m)) >> 3;
      highs |= w & kHighs & ((uint64_t{1} << (lane * 8)) - 1);
      high |= highs != 0;
      return i + lane;
    }
    highs |= w & kHighs;
    i += 8;
  }
  high |= highs != 0;
  for (; i < n; ++i) {
    const unsigned char c = p[i];
    if (c == '"' || c == '\\' || c < 0x20) return i;
    high |= c & 0x80;
  }
  return n;
}
#endif

// The first byte at or after `i` that is '\\' or not ASCII; `n` when none.
inline size_t findEscapeOrHigh(const unsigned char* p, size_t n, size_t i) {
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  while (i + 16 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, backslash)) | _mm_movemask_epi8(x));
    if (m) return i + static_cast<unsigned>(std::countr_zero(m));
    i += 16;
  }
#endif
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
// cannot continue it. `whole` tells whether it has neither fraction nor
// exponent.
inline size_t numberEnd(std::string_view s, size_t at, bool& whole) {
  const size_t n = s.size();
  size_t i = at;
  whole = true;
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
    whole = false;
    if (++i >= n || !isDigit(s[i])) return std::string_view::npos;
    while (++i < n && isDigit(s[i])) {
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    whole = false;
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !isDigit(s[i])) return std::string_view::npos;
    while (++i < n && isDigit(s[i])) {
    }
  }
  return i;
}

inline size_t numberEnd(std::string_view s, size_t at) {
  bool whole = true;
  return numberEnd(s, at, whole);
}

using unicode::utf8SequenceLength;

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace foundation::json::detail
