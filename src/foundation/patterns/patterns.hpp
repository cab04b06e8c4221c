#pragma once
// Small fixed-shape matchers, each anchored at both ends.

#include <string_view>

namespace foundation::patterns {

// ^[a-f0-9]{64}$
bool isDigest(std::string_view text);
// ^[a-f0-9]{32}$
bool isHex32(std::string_view text);
// ^[a-f0-9]{n}$
bool isLowerHex(std::string_view text, size_t length);
// ^[a-f0-9]{8}-[a-f0-9]{4}-4[a-f0-9]{3}-[89ab][a-f0-9]{3}-[a-f0-9]{12}$
bool isUuidV4(std::string_view text);
// ^[a-z][a-z0-9-]{0,39}(\.[a-z][a-z0-9-]{0,39})?$
bool isApplicationTarget(std::string_view text);

}  // namespace foundation::patterns
