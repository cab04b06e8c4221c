#pragma once
// SHA-256 through OpenSSL's EVP interface, streamed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "foundation/errors/error.hpp"

namespace foundation::crypto {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

Sha256Digest sha256(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);

// Hashes everything readable from the descriptor (from its current offset) in
// large blocks; a read error is returned and no digest is produced.
Result<Sha256Digest> sha256Descriptor(int fd);

// Lowercase hexadecimal.
std::string hex(std::span<const uint8_t> bytes);
inline std::string hex(const Sha256Digest& digest) { return hex(std::span<const uint8_t>(digest)); }

}  // namespace foundation::crypto
