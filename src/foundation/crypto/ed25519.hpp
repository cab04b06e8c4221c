#pragma once
// Public keys in PKIX form (SubjectPublicKeyInfo, DER) and plain Ed25519
// signature verification (RFC 8032: no pre-hashing, no context), through
// OpenSSL.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/errors/error.hpp"

namespace foundation::crypto {

using Ed25519PublicKey = std::array<uint8_t, 32>;

struct PkixPublicKey {
  // The key's algorithm as the crypto library names it ("ED25519", "RSA",
  // "EC", "X25519", ...), for messages.
  std::string algorithm;
  // The raw key when the algorithm is Ed25519.
  std::optional<Ed25519PublicKey> ed25519;
};

// Parses a DER SubjectPublicKeyInfo of any algorithm the crypto library
// knows. Every byte of `der` must belong to it (trailing bytes are refused)
// and it must be the key's one DER encoding (BER forms are refused).
Result<PkixPublicKey> parsePkixPublicKey(std::span<const uint8_t> der);

// The DER SubjectPublicKeyInfo of an Ed25519 key.
std::vector<uint8_t> pkixEd25519(const Ed25519PublicKey& key);

// True when `signature` is a valid Ed25519 signature of `message` under
// `key`. Signatures whose S is not below the group order, and signatures of
// any length but 64 bytes, are refused.
bool verifyEd25519(const Ed25519PublicKey& key, std::span<const uint8_t> message, std::span<const uint8_t> signature);

}  // namespace foundation::crypto
