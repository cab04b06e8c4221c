#pragma once
// Unicode lower case by the simple mapping (one code point to one code
// point), for comparing names without regard to letter case.

#include <string>
#include <string_view>

namespace foundation::unicode {

// The simple lower-case mapping of one code point; code points without one
// map to themselves.
char32_t toLower(char32_t c);

// `text` (UTF-8) with every code point mapped to lower case. Each byte that
// does not begin a well-formed sequence becomes U+FFFD.
std::string toLower(std::string_view text);
// Appends toLower(text) to `out`.
void appendLower(std::string& out, std::string_view text);

}  // namespace foundation::unicode
