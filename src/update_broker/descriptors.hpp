#pragma once
// The little descriptor handling the broker needs: an owning descriptor, a
// bounded read and a whole write.

#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "foundation/errors/error.hpp"

namespace update_broker {

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports what close said.
  foundation::Status close();
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Reads until end of file or until `limit` bytes were read, whichever comes
// first (so a longer input shows as `limit` bytes).
foundation::Result<std::string> readUpTo(int fd, size_t limit);

foundation::Status writeAll(int fd, std::string_view bytes);

}  // namespace update_broker
