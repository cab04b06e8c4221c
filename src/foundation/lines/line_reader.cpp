/*
 * Splits a descriptor's bytes into lines under a mutex, so one reader can be shared; bytes read
 * past a newline stay buffered for the next call. scanned_ records how far the buffer has been
 * searched, so a long partial line is not rescanned after each read. A read, poll or length error
 * is stored in failed_ and repeated on every later call. Cancellation is returned once and is not
 * stored.
 */
#include "foundation/lines/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace foundation::lines {

using foundation::Error;

foundation::Result<std::optional<std::string>> LineReader::next(int cancelFd) {
  std::lock_guard lock(mutex_);
  for (;;) {
    if (failed_) return std::unexpected(*failed_);
    size_t newline = buffer_.find('\n', scanned_);
    if (newline != std::string::npos) {
      // newline + 1 counts the newline itself, so a line of kMaxLine bytes including its end still
      // passes.
      if (newline + 1 > kMaxLine) {
        failed_ = Error("line too long");
        continue;
      }
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = buffer_.size();
    // With no newline found, a buffer already past kMaxLine can no longer become a valid line.
    if (buffer_.size() > kMaxLine) {
      failed_ = Error("line too long");
      continue;
    }
    // A final line without a newline is still returned at end of input; the next call gives
    // nullopt.
    if (ended_) {
      if (buffer_.empty()) return std::optional<std::string>();
      std::string line = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    if (cancelFd >= 0) {
      pollfd entries[2] = {{fd_, POLLIN, 0}, {cancelFd, POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0 && errno != EINTR) {
        failed_ = Error::fromErrno("poll standard input");
        continue;
      }
      if (entries[1].revents != 0) return std::unexpected(Error("line reading cancelled"));
      // Only input readiness leads to a read; an interrupted poll leaves revents at zero and polls
      // again.
      if (entries[0].revents == 0) continue;
    }
    char chunk[16384];
    ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      failed_ = Error::fromErrno("read standard input");
      continue;
    }
    if (got == 0) {
      ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

}  // namespace foundation::lines
