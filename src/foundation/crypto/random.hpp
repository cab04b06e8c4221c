#pragma once
// The system's cryptographic random source.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "foundation/errors/error.hpp"

namespace foundation::crypto {

Status randomBytes(std::span<uint8_t> out);
// count random bytes as 2*count lowercase hexadecimal digits.
Result<std::string> randomHex(size_t count);

}  // namespace foundation::crypto
