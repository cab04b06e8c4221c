/*
 * Checks a whole string for well-formed UTF-8. ASCII is skipped eight bytes at a time, and each
 * non-ASCII lead byte goes to utf8SequenceLength, whose result also tells how far to advance.
 */
#include "foundation/unicode/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace foundation::unicode {

bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Runs of ASCII eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t length = utf8SequenceLength(p + i, n - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace foundation::unicode
