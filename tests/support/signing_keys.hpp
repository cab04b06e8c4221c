#pragma once
// Keys made fresh for each test run (no private key is ever committed):
// an Ed25519 signer, and public keys of other algorithms in PKIX form.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class Ed25519Signer {
 public:
  Ed25519Signer();  // a new random key
  ~Ed25519Signer();
  Ed25519Signer(const Ed25519Signer&) = delete;
  Ed25519Signer& operator=(const Ed25519Signer&) = delete;

  std::vector<uint8_t> sign(std::span<const uint8_t> message) const;
  std::vector<uint8_t> sign(std::string_view message) const;
  // The public key as a PEM "PUBLIC KEY" block and as SubjectPublicKeyInfo DER.
  std::string publicKeyPem() const;
  std::vector<uint8_t> publicKeyDer() const;
  std::vector<uint8_t> rawPublicKey() const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

// The SubjectPublicKeyInfo DER of a fresh key of another algorithm: "RSA",
// "EC" (P-256), "ED448", "X25519".
std::vector<uint8_t> otherPublicKeyDer(std::string_view algorithm);

std::vector<uint8_t> fromHex(std::string_view hex);

}  // namespace test_support
