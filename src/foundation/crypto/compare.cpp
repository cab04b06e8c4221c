/*
 * Equality of two strings: a length difference alone decides, and equal-length contents go through
 * CRYPTO_memcmp.
 */
#include "foundation/crypto/compare.hpp"

#include <openssl/crypto.h>

namespace foundation::crypto {

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace foundation::crypto
