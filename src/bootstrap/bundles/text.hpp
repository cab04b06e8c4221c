#pragma once
// Text checks shared by the bundle rules (internal to bundles/).

#include <string>
#include <string_view>

namespace bootstrap::bundles::text {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view text);
// No character below U+0020 and no U+007F. Bytes of invalid UTF-8 count as
// ordinary characters, and no byte of a multi-byte sequence is below 0x80, so
// this is a byte test.
bool withoutControls(std::string_view text);
// The text in lowercase (simple Unicode mapping); each byte that is not part of
// valid UTF-8 becomes U+FFFD.
std::string lower(std::string_view text);

}  // namespace bootstrap::bundles::text
