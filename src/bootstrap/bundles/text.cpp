/*
 * Byte test for the control characters that the bundle text rules refuse; every byte is inspected.
 */
#include "bootstrap/bundles/text_internal.hpp"

#include <cstdint>

namespace bootstrap::bundles::text {

bool withoutControls(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<uint8_t>(c);
    // Bytes 0x00 to 0x1F and 0x7F fail; any byte from 0x80 up passes, whether or not it belongs to
    // valid UTF-8.
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

}  // namespace bootstrap::bundles::text
