// Owning descriptors and the two loops every file user needs: a bounded read
// and a write of every byte.

#include <algorithm>
#include <memory>
#include <utility>

#include "foundation/files/files.hpp"
#include "foundation/files/system.hpp"

namespace foundation::files {

// Moving leaves -1 in the source, so only one Fd closes a given descriptor.
Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// The self-check keeps a self-move from closing the descriptor it is about to keep.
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

// The caller now owns the descriptor and must close it; this Fd closes nothing afterwards.
int Fd::release() { return std::exchange(fd_, -1); }

Status Fd::close(std::string_view context) {
  // fd_ is cleared before closing, so the destructor cannot close the same number again even when
  // close fails; an empty Fd succeeds at once.
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return {};
  // Never retried: the descriptor is gone whatever close reports.
  if (system::closeFd(fd) != 0) return failErrno("close " + std::string(context));
  return {};
}

namespace {

// Joins action and context with a space, or gives the action alone for an empty context: "read"
// and "a.json" give "read a.json".
std::string named(std::string_view action, std::string_view context) {
  std::string text(action);
  if (!context.empty()) (text += ' ') += context;
  return text;
}

}  // namespace

Result<std::string> readBounded(int fd, size_t limit, size_t sizeHint, std::string_view context) {
  // Reading one byte past the limit is how the caller learns that the file was longer than limit.
  const size_t most = limit + 1;
  // Room for the expected size and one more byte, so that the end of the
  // file is seen without growing the buffer. The buffer is never cleared
  // first: only what is read is ever written to it.
  size_t capacity = std::min(most, sizeHint > 0 ? sizeHint + 1 : size_t{65'536});
  std::string bytes;
  size_t filled = 0;
  while (filled < most) {
    // Growth doubles but is capped at most: with limit 100 and no hint, capacity starts at
    // min(101, 65536) = 101, and reading stops once 101 bytes are held.
    if (filled == capacity) capacity = std::min(most, capacity * 2);
    ssize_t got = 0;
    int error = 0;
    // resize_and_overwrite keeps the bytes already filled, and the returned length drops the
    // unread tail; errno is captured right after the read, before anything else runs.
    bytes.resize_and_overwrite(capacity, [&](char* data, size_t) {
      got = system::readSome(fd, data + filled, capacity - filled);
      error = errno;
      return filled + (got > 0 ? static_cast<size_t>(got) : 0);
    });
    if (got < 0) {
      // An interrupted read is retried with the same capacity; bytes holds only what was filled.
      if (error == EINTR) continue;
      return fail(Error::system(error, named("read", context)));
    }
    // A zero read is the end of the file; stopping at most bytes instead leaves the descriptor's
    // position inside a longer file.
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

Result<int64_t> readEach(int fd, std::span<uint8_t> buffer, int64_t count,
                         const std::function<void(std::span<const uint8_t>)>& consume, std::string_view context) {
  int64_t total = 0;
  // A negative count reads to the end of the file; otherwise each piece is cut to what remains, so
  // count 10 with a 4-byte buffer reads 4, 4, then 2.
  while (count < 0 || total < count) {
    size_t want = buffer.size();
    if (count >= 0) want = static_cast<size_t>(std::min<int64_t>(count - total, static_cast<int64_t>(want)));
    const ssize_t got = system::readSome(fd, buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failErrno(named("read", context));
    }
    if (got == 0) break;
    // consume gets a view into buffer that is valid only until the next read overwrites it.
    consume(buffer.first(static_cast<size_t>(got)));
    total += got;
  }
  return total;
}

Status writeAll(int fd, std::string_view bytes, std::string_view context) {
  while (!bytes.empty()) {
    ssize_t wrote = system::writeSome(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return failErrno(named("write", context));
    }
    // A write that returns zero would loop forever, so it fails instead.
    if (wrote == 0) return fail(named("short write", context));
    bytes.remove_prefix(static_cast<size_t>(wrote));
  }
  return {};
}

Status copyBytes(int source, int target, int64_t count, const std::function<void()>& afterChunk) {
  // Kernel copies go in pieces of up to 64 MiB, while the buffered path moves at most 4 MiB per
  // piece; afterChunk runs after each piece of either kind.
  constexpr size_t kChunkBytes = 64 << 20;
  constexpr size_t kBufferBytes = 4 << 20;
  bool kernelCopy = true;
  std::unique_ptr<char[]> buffer;
  while (count > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(count, kChunkBytes));
    if (kernelCopy) {
      ssize_t moved = system::copyRange(source, target, want);
      if (moved < 0) {
        if (errno == EINTR) continue;
        // Between file systems, or where the kernel cannot: through a buffer.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF) {
          // Once the kernel copy is refused, every later piece goes through the buffer; count is
          // unchanged, so the same piece is tried again that way.
          kernelCopy = false;
          continue;
        }
        return failErrno("copy");
      }
      if (moved == 0) return fail(Error("copy source ended early", kShortSource));
      count -= moved;
    } else {
      // The buffer is allocated only when the first buffered piece is needed.
      if (!buffer) buffer.reset(new char[kBufferBytes]);
      ssize_t got = system::readSome(source, buffer.get(), std::min(want, kBufferBytes));
      if (got < 0) {
        if (errno == EINTR) continue;
        return failErrno("read");
      }
      if (got == 0) return fail(Error("copy source ended early", kShortSource));
      // writeAll deals with partial writes and interruptions; its error is returned unchanged.
      if (auto written = writeAll(target, std::string_view(buffer.get(), static_cast<size_t>(got))); !written) {
        return written;
      }
      count -= got;
    }
    if (afterChunk) afterChunk();
  }
  return {};
}

Status flushFile(int fd, std::string_view context) {
  if (system::flush(fd) != 0) return failErrno(named("sync", context));
  return {};
}

Status setMode(int fd, mode_t mode, std::string_view context) {
  if (system::changeMode(fd, mode) != 0) return failErrno(named("chmod", context));
  return {};
}

}  // namespace foundation::files
