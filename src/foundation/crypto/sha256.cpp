/*
 * Computes SHA-256 through an EVP digest context held by Sha256's private Context, which frees it
 * on destruction. A Sha256 is started in its constructor, fed by any number of update calls and
 * ended by finish, and the free functions each use one such object. Any library failure aborts the
 * process instead of returning an error.
 */
#include "foundation/crypto/sha256.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "foundation/files/files.hpp"

namespace foundation::crypto {

struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->md = EVP_MD_CTX_new();
  // Allocation or initialisation failures here mean the crypto library is
  // unusable; nothing sensible can continue.
  if (context_->md == nullptr || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const uint8_t> bytes) {
  // Empty input skips the library call altogether.
  if (!bytes.empty() && EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1) std::abort();
}

void Sha256::update(std::string_view bytes) {
  update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->md, out.data(), &length) != 1 || length != out.size()) std::abort();
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string sha256Hex(std::string_view bytes) { return hex(sha256(bytes)); }

Result<Sha256Digest> sha256Descriptor(int fd) {
  // 1 MiB blocks keep the per-call overhead negligible next to the hashing.
  constexpr size_t kBlock = 1 << 20;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBlock]);
  Sha256 hasher;
  // readEach hands each filled part of the buffer to the callback, which feeds the hasher; on a
  // read error the partial hash is dropped.
  auto read = files::readEach(fd, std::span<uint8_t>(buffer.get(), kBlock), -1,
                              [&](std::span<const uint8_t> piece) { hasher.update(piece); });
  if (!read) return std::unexpected(read.error());
  return hasher.finish();
}

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first: the byte 0xA7 becomes "a7".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace foundation::crypto
