#include "foundation/files/system.hpp"

#include "foundation/faults/fault_point.hpp"

#include <linux/openat2.h>
#include <sys/syscall.h>

#include <atomic>

namespace foundation::files::system {

using faults::failCall;
using faults::failCallOn;

int openAt(int folder, const char* name, int flags, mode_t mode) {
  if (failCall("open", name)) return -1;
  return ::openat(folder, name, flags, mode);
}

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
  if (failCall("open", relative)) return -1;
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
  if (failCall("stat", name)) return -1;
  return ::fstatat(folder, name, status, flags);
}

int fileStatus(int fd, struct stat* status) {
  if (failCallOn("fstat", fd)) return -1;
  return ::fstat(fd, status);
}

ssize_t readSome(int fd, void* buffer, size_t count) {
  if (failCallOn("read", fd)) return -1;
  return ::read(fd, buffer, count);
}

ssize_t writeSome(int fd, const void* bytes, size_t count) {
  if (failCallOn("write", fd)) return -1;
  return ::write(fd, bytes, count);
}

ssize_t copyRange(int source, int target, size_t count) {
  if (failCallOn("copy", target)) return -1;
  return ::copy_file_range(source, nullptr, target, nullptr, count, 0);
}

int flush(int fd) {
  if (failCallOn("fsync", fd)) return -1;
  return ::fsync(fd);
}

int changeMode(int fd, mode_t mode) {
  if (failCallOn("fchmod", fd)) return -1;
  return ::fchmod(fd, mode);
}

int renameAt(int fromFolder, const char* from, int toFolder, const char* to) {
  if (failCall("rename", from)) return -1;
  return ::renameat(fromFolder, from, toFolder, to);
}

int linkAt(int fromFolder, const char* from, int toFolder, const char* to) {
  if (failCall("link", to)) return -1;
  return ::linkat(fromFolder, from, toFolder, to, 0);
}

int unlinkAt(int folder, const char* name, int flags) {
  if (failCall("unlink", name)) return -1;
  return ::unlinkat(folder, name, flags);
}

int makeFolderAt(int folder, const char* name, mode_t mode) {
  if (failCall("mkdir", name)) return -1;
  return ::mkdirat(folder, name, mode);
}

int makeLinkAt(const char* target, int folder, const char* name) {
  if (failCall("symlink", name)) return -1;
  return ::symlinkat(target, folder, name);
}

ssize_t readLinkAt(int folder, const char* name, char* buffer, size_t size) {
  if (failCall("readlink", name)) return -1;
  return ::readlinkat(folder, name, buffer, size);
}

int closeFd(int fd) {
  if (failCallOn("close", fd)) {
    // The descriptor is released as a failed close releases it.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return ::close(fd);
}

}  // namespace foundation::files::system
