// The privileged writer's primitives for folders it does not fully control.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "bootstrap/signed_programs/signed_programs.hpp"
#include "foundation/paths/lexical.hpp"

namespace bootstrap::signed_programs {

using foundation::fail;
using foundation::failErrno;
namespace paths = foundation::paths;

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool unchanged(const struct stat& a, const struct stat& b) {
  return sameFile(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

Result<std::string> programRead(const std::string& path, size_t limit) {
  struct stat before{};
  if (::lstat(path.c_str(), &before) != 0) return failErrno("lstat " + path);
  if (!S_ISREG(before.st_mode) || before.st_size < 1 || static_cast<uint64_t>(before.st_size) > limit) {
    return fail("invalid installer record");
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failErrno("open " + path);
  struct stat opened{};
  if (::fstat(fd, &opened) != 0 || !sameFile(opened, before)) {
    ::close(fd);
    return fail("installer record changed");
  }
  std::string bytes(limit + 1, '\0');
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      auto error = failErrno("read " + path);
      ::close(fd);
      return error;
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  struct stat after{};
  const bool statted = ::fstat(fd, &after) == 0;
  ::close(fd);
  if (!statted || filled > limit || filled != static_cast<size_t>(before.st_size) || !unchanged(after, opened)) {
    return fail("installer record changed");
  }
  bytes.resize(filled);
  return bytes;
}

Status programNoLinks(const std::string& given) {
  if (!paths::isAbsolute(given)) return fail("absolute program directory required");
  for (std::string path = paths::clean(given); path != "/"; path = paths::dir(path)) {
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) {
      if (errno == ENOENT) continue;
      return failErrno("lstat " + path);
    }
    if (S_ISLNK(status.st_mode)) return fail("linked installer directory refused");
  }
  return {};
}

}  // namespace bootstrap::signed_programs
