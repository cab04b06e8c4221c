#pragma once
// Text checks shared by the bundle rules (internal to bundles/).

#include <string_view>

namespace bootstrap::bundles::text {

// No character below U+0020 and no U+007F. Bytes of invalid UTF-8 count as
// ordinary characters, and no byte of a multi-byte sequence is below 0x80, so
// this is a byte test.
bool withoutControls(std::string_view text);

}  // namespace bootstrap::bundles::text
