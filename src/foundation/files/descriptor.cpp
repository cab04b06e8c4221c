// Owning descriptors and the two loops every file user needs: a bounded read
// and a write of every byte.

#include <algorithm>
#include <utility>

#include "foundation/files/files.hpp"
#include "foundation/files/system.hpp"

namespace foundation::files {

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) system::closeFd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) system::closeFd(fd_);
}

int Fd::release() { return std::exchange(fd_, -1); }

Status Fd::close(std::string_view context) {
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return {};
  // Never retried: the descriptor is gone whatever close reports.
  if (system::closeFd(fd) != 0) return failErrno("close " + std::string(context));
  return {};
}

namespace {

std::string named(std::string_view action, std::string_view context) {
  std::string text(action);
  if (!context.empty()) (text += ' ') += context;
  return text;
}

}  // namespace

Result<std::string> readBounded(int fd, size_t limit, size_t sizeHint, std::string_view context) {
  const size_t most = limit + 1;
  // Room for the expected size and one more byte, so that the end of the
  // file is seen without growing the buffer.
  size_t capacity = std::min(most, sizeHint > 0 ? sizeHint + 1 : size_t{65'536});
  std::string bytes(capacity, '\0');
  size_t filled = 0;
  while (filled < most) {
    if (filled == bytes.size()) bytes.resize(std::min(most, bytes.size() * 2));
    ssize_t got = system::readSome(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failErrno(named("read", context));
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

Status writeAll(int fd, std::string_view bytes, std::string_view context) {
  while (!bytes.empty()) {
    ssize_t wrote = system::writeSome(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return failErrno(named("write", context));
    }
    if (wrote == 0) return fail(named("short write", context));
    bytes.remove_prefix(static_cast<size_t>(wrote));
  }
  return {};
}

}  // namespace foundation::files
