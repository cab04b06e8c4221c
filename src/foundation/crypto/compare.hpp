#pragma once
// Comparing secrets without letting the time taken tell how much matched.

#include <string_view>

namespace foundation::crypto {

// True when both texts are equal. The content is compared in constant time;
// only the lengths (which are not secret here) may end it early.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace foundation::crypto
