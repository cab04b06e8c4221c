/*
 * Fills buffers from getrandom and renders random bytes as lowercase hex through hex().
 */
#include "foundation/crypto/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "foundation/crypto/sha256.hpp"

namespace foundation::crypto {

Status randomBytes(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may return fewer bytes than asked or fail with EINTR; the loop keeps asking until
    // the span is full.
    ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failErrno("getrandom");
    }
    filled += static_cast<size_t>(got);
  }
  return {};
}

Result<std::string> randomHex(size_t count) {
  std::vector<uint8_t> bytes(count);
  if (auto status = randomBytes(bytes); !status) return std::unexpected(status.error());
  return hex(bytes);
}

}  // namespace foundation::crypto
