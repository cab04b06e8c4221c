#include "foundation/files/system.hpp"

#include <linux/openat2.h>
#include <sys/syscall.h>

#include <atomic>

namespace foundation::files::system {

int openAt(int folder, const char* name, int flags, mode_t mode) { return ::openat(folder, name, flags, mode); }

namespace {
std::atomic<bool> gBeneathUsable{true};
std::atomic<bool> gBeneathAllowed{true};
}  // namespace

void allowOpenBeneath(bool allowed) { gBeneathAllowed.store(allowed); }

int openBeneath(int folder, const char* relative) {
  std::atomic<bool>& usable = gBeneathUsable;
  if (!usable.load(std::memory_order_relaxed) || !gBeneathAllowed.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  const int fd = static_cast<int>(::syscall(SYS_openat2, folder, relative, &how, sizeof how));
  // An older kernel, or a filter that forbids the call: never asked again.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG)) {
    usable.store(false, std::memory_order_relaxed);
    errno = ENOSYS;
  }
  return fd;
}

int statAt(int folder, const char* name, struct stat* status, int flags) {
  return ::fstatat(folder, name, status, flags);
}

int fileStatus(int fd, struct stat* status) { return ::fstat(fd, status); }

ssize_t readSome(int fd, void* buffer, size_t count) { return ::read(fd, buffer, count); }

ssize_t writeSome(int fd, const void* bytes, size_t count) { return ::write(fd, bytes, count); }

ssize_t copyRange(int source, int target, size_t count) {
  return ::copy_file_range(source, nullptr, target, nullptr, count, 0);
}

int flush(int fd) { return ::fsync(fd); }

int changeMode(int fd, mode_t mode) { return ::fchmod(fd, mode); }

int renameAt(int fromFolder, const char* from, int toFolder, const char* to) {
  return ::renameat(fromFolder, from, toFolder, to);
}

int unlinkAt(int folder, const char* name, int flags) { return ::unlinkat(folder, name, flags); }

int makeFolderAt(int folder, const char* name, mode_t mode) { return ::mkdirat(folder, name, mode); }

int closeFd(int fd) { return ::close(fd); }

}  // namespace foundation::files::system
