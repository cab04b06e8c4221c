#pragma once
// Case-insensitive matching of member names against ASCII field names.
//
// The fold is the one every record reader of the system agrees on: ASCII
// letters fold to each other, and the two non-ASCII characters whose simple
// case folding lands on an ASCII letter fold there too: U+017F (long s) to
// "s" and U+212A (Kelvin sign) to "k". No other character equals an ASCII
// letter, so any other non-ASCII byte makes the names differ.

#include <string_view>

namespace foundation::unicode {

// True when `text` (UTF-8) equals `asciiName` under the fold above.
// `asciiName` must be pure ASCII.
bool equalFoldAscii(std::string_view text, std::string_view asciiName);
// True when `text` (UTF-8) begins with characters that equal `asciiPrefix`
// under the fold above. `asciiPrefix` must be pure ASCII.
bool hasPrefixFoldAscii(std::string_view text, std::string_view asciiPrefix);

}  // namespace foundation::unicode
