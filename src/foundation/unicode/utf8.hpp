#pragma once
// UTF-8 well-formedness, by the same rule the JSON reader and writer use:
// no overlong forms, no encoded surrogates, nothing above U+10FFFF, no
// truncated sequence.

#include <cstddef>
#include <string_view>

namespace foundation::unicode {

bool isValidUtf8(std::string_view text);

// Length of the well-formed UTF-8 sequence at p[0] (a byte >= 0x80), or 0
// when that byte does not begin one (overlong forms, surrogates, values above
// U+10FFFF, truncated sequences). The JSON reader and writer replace each byte
// that does not begin a sequence by one U+FFFD.
inline size_t utf8SequenceLength(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return n >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (n < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (n < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

}  // namespace foundation::unicode
