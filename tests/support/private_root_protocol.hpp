#pragma once
// The private root's message format, shared by the runner (tests/tools) and its
// client (private_root.hpp). A message is a list of byte strings: a 32-bit
// little-endian field count, then each field as a 32-bit little-endian length
// and its bytes. Requests start with a verb, replies with "ok" or "error".

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::test::wire {

using Message = std::vector<std::string>;

// Bounds keep a confused peer from making the other side allocate without end.
inline constexpr std::uint32_t kMaximumFields = 4096;
inline constexpr std::uint32_t kMaximumField = 256u << 20;

inline void appendNumber(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

inline std::string encode(const Message& message) {
  std::string out;
  appendNumber(out, static_cast<std::uint32_t>(message.size()));
  for (const std::string& field : message) {
    appendNumber(out, static_cast<std::uint32_t>(field.size()));
    out += field;
  }
  return out;
}

inline bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

inline bool readAll(int fd, char* into, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::read(fd, into + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

inline bool readNumber(int fd, std::uint32_t& value) {
  unsigned char bytes[4];
  if (!readAll(fd, reinterpret_cast<char*>(bytes), 4)) return false;
  value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
  return true;
}

inline bool send(int fd, const Message& message) { return writeAll(fd, encode(message)); }

// Blocks until a whole message arrived; nothing at end of stream or on a
// malformed message.
inline std::optional<Message> receive(int fd) {
  std::uint32_t count = 0;
  if (!readNumber(fd, count) || count > kMaximumFields) return std::nullopt;
  Message message(count);
  for (std::string& field : message) {
    std::uint32_t length = 0;
    if (!readNumber(fd, length) || length > kMaximumField) return std::nullopt;
    field.resize(length);
    if (length != 0 && !readAll(fd, field.data(), length)) return std::nullopt;
  }
  return message;
}

}  // namespace qm::test::wire
