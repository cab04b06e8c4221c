#pragma once
// Standard base64 (RFC 4648 alphabet with "+" and "/"), strict: padding is
// required, nothing but the alphabet and the final padding is accepted, and
// the unused bits of the last character must be zero, so every byte string
// has exactly one accepted text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.hpp"

namespace foundation::base64 {

std::string encode(std::span<const uint8_t> bytes);
// Appends the encoding of `bytes` to `out`.
void appendEncoded(std::string& out, std::span<const uint8_t> bytes);
Result<std::vector<uint8_t>> decode(std::string_view text);

}  // namespace foundation::base64
