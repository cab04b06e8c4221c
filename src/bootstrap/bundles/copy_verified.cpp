#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "bootstrap/bundles/copy.hpp"
#include "bootstrap/records/records.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/faults/fault_point.hpp"
#include "foundation/paths/lexical.hpp"

namespace bootstrap::bundles {

using foundation::Error;
using foundation::fail;
using foundation::failErrno;

namespace {

constexpr size_t kBufferBytes = 4 << 20;
constexpr size_t kChunkBytes = 64 << 20;

struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int value) : fd(value) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  void reset(int value = -1) {
    if (fd >= 0) ::close(fd);
    fd = value;
  }
  int release() { return std::exchange(fd, -1); }
};

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool sameTime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

int openReading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }

// The SHA-256 of the next `count` bytes of the descriptor; a file that ends
// early gives `shortRead`.
Result<foundation::crypto::Sha256Digest> hashPrefix(int fd, int64_t count, std::string_view shortRead) {
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBufferBytes]);
  foundation::crypto::Sha256 hasher;
  while (count > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(count, kBufferBytes));
    ssize_t got = ::read(fd, buffer.get(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failErrno("read");
    }
    if (got == 0) return fail(std::string(shortRead));
    hasher.update(std::span<const uint8_t>(buffer.get(), static_cast<size_t>(got)));
    count -= got;
  }
  return hasher.finish();
}

Status writeAll(int fd, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    ssize_t wrote = ::write(fd, bytes, count);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return failErrno("write");
    }
    if (wrote == 0) return fail("short write");
    bytes += wrote;
    count -= static_cast<size_t>(wrote);
  }
  return {};
}

// Copies exactly `count` bytes from the source's position to the target's.
// The kernel copies without a pass through this process where it can.
Status copyBytes(int source, int target, int64_t count) {
  bool kernelCopy = true;
  std::unique_ptr<uint8_t[]> buffer;
  while (count > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(count, kChunkBytes));
    if (kernelCopy) {
      ssize_t moved = ::copy_file_range(source, nullptr, target, nullptr, want, 0);
      if (moved < 0) {
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF) {
          kernelCopy = false;
          continue;
        }
        return failErrno("copy");
      }
      if (moved == 0) return fail("native copy source changed");
      count -= moved;
    } else {
      if (!buffer) buffer.reset(new uint8_t[kBufferBytes]);
      ssize_t got = ::read(source, buffer.get(), std::min(want, kBufferBytes));
      if (got < 0) {
        if (errno == EINTR) continue;
        return failErrno("read");
      }
      if (got == 0) return fail("native copy source changed");
      if (auto status = writeAll(target, buffer.get(), static_cast<size_t>(got)); !status) return status;
      count -= got;
    }
    foundation::faults::reach("copy-verified-chunk");
  }
  return {};
}

Status copyLink(const std::string& destination, const File& member) {
  for (;;) {
    if (::symlink(member.link.c_str(), destination.c_str()) == 0) return {};
    if (errno != EINTR) return failErrno("symlink " + destination);
  }
}

}  // namespace

Status copyVerified(const std::string& source, const std::string& destination, const File& member) {
  if (member.isLink()) return copyLink(destination, member);
  if (member.size < 0) return fail("invalid native copy size");

  struct stat status{};
  if (::lstat(destination.c_str(), &status) == 0) {
    if (S_ISREG(status.st_mode) && status.st_size == member.size) {
      auto sum = records::digest(destination);
      if (sum && *sum == member.sha256) return {};
    }
    return fail("existing installation member differs");
  }
  if (errno != ENOENT) return failErrno("lstat " + destination);

  struct stat sourceStatus{};
  if (::lstat(source.c_str(), &sourceStatus) != 0) return failErrno("lstat " + source);
  if (!S_ISREG(sourceStatus.st_mode) || sourceStatus.st_size != member.size) return fail("native copy source differs");
  Descriptor input(openReading(source));
  if (input.fd < 0) return failErrno("open " + source);
  struct stat opened{};
  if (::fstat(input.fd, &opened) != 0 || !sameFile(opened, sourceStatus) || opened.st_size != member.size ||
      !sameTime(opened, sourceStatus)) {
    return fail("native copy source changed");
  }
  ::posix_fadvise(input.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  const std::string partial = destination + std::string(kPartialSuffix);
  Descriptor output;
  int64_t copied = 0;
  struct stat partialStatus{};
  if (::lstat(partial.c_str(), &partialStatus) != 0) {
    if (errno != ENOENT) return failErrno("lstat " + partial);
    // Owner read and write while incomplete, whatever the member's mode, so an
    // interrupted copy of a read-only member can still be continued.
    const mode_t partialMode = (member.mode & 07777) | 0600;
    output.reset(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, partialMode));
    if (output.fd < 0) return failErrno("create " + partial);
    if (::fchmod(output.fd, partialMode) != 0) return failErrno("chmod " + partial);
  } else {
    if (!S_ISREG(partialStatus.st_mode) || partialStatus.st_size > member.size) {
      return fail("unknown interrupted copy preserved");
    }
    copied = partialStatus.st_size;
    Descriptor prefix(openReading(partial));
    if (prefix.fd < 0) return failErrno("open " + partial);
    struct stat prefixStatus{};
    if (::fstat(prefix.fd, &prefixStatus) != 0 || !sameFile(prefixStatus, partialStatus)) {
      return fail("interrupted copy changed");
    }
    auto written = hashPrefix(prefix.fd, copied, "interrupted copy changed");
    if (!written) return std::unexpected(written.error());
    auto original = hashPrefix(input.fd, copied, "native copy source changed");
    if (!original) return std::unexpected(original.error());
    if (*written != *original) return fail("interrupted copy prefix differs; preserved");
    if (copied == member.size) {
      // Already complete: it is finished through the handle it was read with,
      // never reopened for writing (a read-only member's mode may forbid that).
      output.reset(prefix.release());
    } else {
      output.reset(::open(partial.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
      if (output.fd < 0) return failErrno("open " + partial);
      struct stat appendStatus{};
      if (::fstat(output.fd, &appendStatus) != 0 || !sameFile(appendStatus, partialStatus) ||
          appendStatus.st_size != copied) {
        return fail("interrupted copy changed");
      }
      if (::lseek(output.fd, copied, SEEK_SET) != copied) return failErrno("seek " + partial);
    }
  }

  std::optional<Error> failure;
  if (auto moved = copyBytes(input.fd, output.fd, member.size - copied); !moved) failure = moved.error();
  if (!failure) {
    uint8_t extra = 0;
    ssize_t got;
    do {
      got = ::read(input.fd, &extra, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 0) failure = Error("native copy source grew");
  }
  if (!failure) {
    struct stat after{};
    if (::fstat(input.fd, &after) != 0 || !sameFile(after, opened) || after.st_size != member.size ||
        !sameTime(after, opened)) {
      failure = Error("native copy source changed");
    }
  }
  // Only a complete copy gets the member's exact mode; an incomplete one keeps
  // the owner's write access so that it can be continued.
  if (!failure && ::fchmod(output.fd, member.mode & 07777) != 0) failure = Error::fromErrno("chmod " + partial);
  if (!failure && ::fsync(output.fd) != 0) failure = Error::fromErrno("sync " + partial);
  if (::close(output.release()) != 0 && !failure) failure = Error::fromErrno("close " + partial);
  if (failure) return fail(std::move(*failure));

  if (::lstat(partial.c_str(), &partialStatus) != 0 || !S_ISREG(partialStatus.st_mode) ||
      partialStatus.st_size != member.size) {
    return fail("copied file size differs");
  }
  auto sum = records::digest(partial);
  if (!sum) return std::unexpected(sum.error());
  if (*sum != member.sha256) return fail("copied file checksum differs");

  if (::lstat(destination.c_str(), &status) == 0 || errno != ENOENT) {
    return fail("native copy destination appeared; retained");
  }
  if (::rename(partial.c_str(), destination.c_str()) != 0) return failErrno("rename " + partial);
  return records::syncDir(foundation::paths::dir(destination));
}

}  // namespace bootstrap::bundles
