#pragma once
// Fuzz input for the draft checks: a selector byte, then parts separated by
// NUL bytes (which no valid record text holds), so that seeds stay readable.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace draft_fuzz {

inline void check(bool condition) {
  if (!condition) std::abort();
}

struct Input {
  uint8_t selector = 0;
  std::vector<std::string_view> parts;
  // The part at `index`, or empty text when the input has fewer parts.
  std::string_view part(size_t index) const { return index < parts.size() ? parts[index] : std::string_view(); }
};

inline Input split(const uint8_t* data, size_t size) {
  Input input;
  if (size == 0) return input;
  input.selector = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (;;) {
    const size_t cut = rest.find('\0');
    input.parts.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return input;
}

}  // namespace draft_fuzz
