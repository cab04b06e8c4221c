#include "foundation/crypto/ed25519.hpp"

#include <openssl/err.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

namespace foundation::crypto {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using KeyPointer = std::unique_ptr<EVP_PKEY, KeyFree>;
using ContextPointer = std::unique_ptr<EVP_MD_CTX, ContextFree>;

// SubjectPublicKeyInfo of an Ed25519 key up to the key bytes (RFC 8410):
// SEQUENCE { SEQUENCE { OID 1.3.101.112 }, BIT STRING (33 bytes, 0 unused bits) }.
constexpr uint8_t kEd25519Prefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b,
                                      0x65, 0x70, 0x03, 0x21, 0x00};

}  // namespace

Result<PkixPublicKey> parsePkixPublicKey(std::span<const uint8_t> der) {
  const unsigned char* cursor = der.data();
  // d2i_PUBKEY takes a long length; inputs of that size are not keys.
  if (der.size() > (1u << 20)) return fail("public key: too long");
  KeyPointer key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  // The library's error queue is per thread; leave nothing behind for an
  // unrelated later call to find.
  ERR_clear_error();
  if (!key) return fail("public key: not a valid subject public key info");
  if (cursor != der.data() + der.size()) return fail("public key: trailing data after the key");
  // The reader also takes BER forms (long or indefinite lengths, unused bits
  // in the key's bit string); only the one DER encoding of the key is a
  // subject public key info, so the key must encode back to the same bytes.
  unsigned char* encoded = nullptr;
  const int encodedLength = i2d_PUBKEY(key.get(), &encoded);
  const bool canonical = encodedLength > 0 && static_cast<size_t>(encodedLength) == der.size() &&
                         std::equal(der.begin(), der.end(), encoded);
  OPENSSL_free(encoded);
  ERR_clear_error();
  if (!canonical) return fail("public key: not in canonical DER form");
  PkixPublicKey parsed;
  const char* name = EVP_PKEY_get0_type_name(key.get());
  parsed.algorithm = name != nullptr ? name : "unknown";
  if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519) {
    Ed25519PublicKey raw{};
    size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length) != 1 || length != raw.size()) {
      ERR_clear_error();
      return fail("public key: unreadable Ed25519 key");
    }
    parsed.ed25519 = raw;
  }
  return parsed;
}

std::vector<uint8_t> pkixEd25519(const Ed25519PublicKey& key) {
  std::vector<uint8_t> der(sizeof kEd25519Prefix + key.size());
  std::copy(std::begin(kEd25519Prefix), std::end(kEd25519Prefix), der.begin());
  std::copy(key.begin(), key.end(), der.begin() + sizeof kEd25519Prefix);
  return der;
}

bool verifyEd25519(const Ed25519PublicKey& key, std::span<const uint8_t> message, std::span<const uint8_t> signature) {
  if (signature.size() != 64) return false;
  KeyPointer publicKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  ContextPointer context(EVP_MD_CTX_new());
  // Ed25519 takes no digest: the message goes to the one-shot verification
  // whole, which is plain Ed25519 (the pre-hashed and context variants need
  // explicit parameters that are never set here).
  const bool valid = publicKey && context &&
                     EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) == 1 &&
                     EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                                      message.size()) == 1;
  ERR_clear_error();
  return valid;
}

}  // namespace foundation::crypto
