/*
 * Wraps an Ed25519 key made fresh by OpenSSL for each signer and exports its public half as PEM,
 * SubjectPublicKeyInfo DER or raw bytes, with helpers for DER keys of other algorithms and for
 * hex. OpenSSL failures become non-fatal test failures, so callers get an empty or zero-filled
 * value instead of an error.
 */
#include "signing_keys.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

namespace test_support {
namespace {

// Given a null pointer, i2d_PUBKEY allocates the buffer itself; it is copied out and freed, and a
// failed encoding gives an empty vector.
std::vector<uint8_t> derOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  EXPECT_GT(length, 0);
  std::vector<uint8_t> bytes(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  return bytes;
}

}  // namespace

// Keeps OpenSSL out of the header; freeing a null key after failed generation is harmless.
struct Ed25519Signer::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

Ed25519Signer::Ed25519Signer() : key_(std::make_unique<Key>()) {
  key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key_->pkey == nullptr) ADD_FAILURE() << "cannot generate an Ed25519 key";
}

Ed25519Signer::~Ed25519Signer() = default;

std::vector<uint8_t> Ed25519Signer::sign(std::span<const uint8_t> message) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Ed25519 signatures are 64 bytes; with no digest named, EVP_DigestSign signs the whole message
  // in one pass.
  std::vector<uint8_t> signature(64);
  size_t length = signature.size();
  const bool signed_ = EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
                       EVP_DigestSign(context, signature.data(), &length, message.data(), message.size()) == 1;
  EVP_MD_CTX_free(context);
  EXPECT_TRUE(signed_ && length == 64);
  return signature;
}

std::vector<uint8_t> Ed25519Signer::sign(std::string_view message) const {
  return sign(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
}

std::string Ed25519Signer::publicKeyPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key_->pkey);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(length));
  BIO_free(bio);
  return text;
}

std::vector<uint8_t> Ed25519Signer::publicKeyDer() const { return derOf(key_->pkey); }

std::vector<uint8_t> Ed25519Signer::rawPublicKey() const {
  std::vector<uint8_t> raw(32);
  size_t length = raw.size();
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_->pkey, raw.data(), &length), 1);
  return raw;
}

// RSA needs a bit count and EC a curve name; any other name, such as "ED448" or "X25519", goes to
// keygen unchanged.
std::vector<uint8_t> otherPublicKeyDer(std::string_view algorithm) {
  EVP_PKEY* key = nullptr;
  if (algorithm == "RSA") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  } else if (algorithm == "EC") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, std::string(algorithm).c_str());
  }
  if (key == nullptr) {
    ADD_FAILURE() << "cannot generate a key of type " << algorithm;
    return {};
  }
  auto der = derOf(key);
  EVP_PKEY_free(key);
  return der;
}

// Pairs of digits become bytes, e.g. "0aF3" gives {0x0a, 0xf3}; OR-ing 0x20 lowercases letters,
// and an odd trailing digit is ignored.
std::vector<uint8_t> fromHex(std::string_view hex) {
  auto value = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(value(hex[i]) << 4 | value(hex[i + 1])));
  }
  return bytes;
}

}  // namespace test_support
