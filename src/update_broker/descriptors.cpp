/*
 * Closes an owned descriptor and reports the result, reads up to a limit, and writes a whole
 * buffer; each retries a call that a signal interrupted (EINTR).
 */
#include "update_broker/descriptors.hpp"

#include <algorithm>
#include <cerrno>

namespace update_broker {

foundation::Status Descriptor::close() {
  // The number is taken before closing, so even after a failed close the object is empty and reset
  // or the destructor never closes it again; an EINTR close counts as success.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return foundation::failErrno("close");
  return {};
}

foundation::Result<std::string> readUpTo(int fd, size_t limit) {
  std::string bytes;
  char chunk[65536];
  while (bytes.size() < limit) {
    const size_t want = std::min(sizeof chunk, limit - bytes.size());
    const ssize_t got = ::read(fd, chunk, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return foundation::failErrno("read");
    if (got == 0) break;
    bytes.append(chunk, static_cast<size_t>(got));
  }
  return bytes;
}

foundation::Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    // A write of zero bytes also ends the loop as a failure, so it cannot spin on a descriptor
    // that accepts nothing.
    if (wrote <= 0) return foundation::failErrno("write");
    bytes.remove_prefix(static_cast<size_t>(wrote));
  }
  return {};
}

}  // namespace update_broker
