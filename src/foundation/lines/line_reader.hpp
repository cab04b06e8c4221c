#pragma once
// An input, usually standard input, in lines: each ends at a newline (a
// carriage return before it is dropped) and may hold at most 131,072 bytes
// with its end. A reader can be handed on, so that whoever reads next goes on
// after the lines already taken.

#include <mutex>
#include <optional>
#include <string>

#include "foundation/errors/error.hpp"

namespace foundation::lines {

class LineReader {
 public:
  static constexpr size_t kMaxLine = 131'072;

  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its end; nullopt at the end of input. A line that is
  // too long, or a failing read, is an error, and so is every later call.
  foundation::Result<std::optional<std::string>> next() { return next(-1); }
  // The same, but gives up with an error (not a lasting one) as soon as
  // cancelFd becomes readable while it waits for input.
  foundation::Result<std::optional<std::string>> next(int cancelFd);

 private:
  int fd_;
  std::mutex mutex_;
  std::string buffer_;
  size_t scanned_ = 0;
  bool ended_ = false;
  std::optional<foundation::Error> failed_;
};

}  // namespace foundation::lines
