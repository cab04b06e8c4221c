#pragma once
// The system calls of the file layer (files/ only). Every call that can fail
// on a real disk goes through here, so that a test build can make one chosen
// call fail (faults::failCall, chosen by QM_FAULT_CALL) and the error paths
// above it can be tested.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace foundation::files::system {

int openAt(int folder, const char* name, int flags, mode_t mode = 0);
// The folder `relative` below `folder` in one call, refusing any link and any
// way out of `folder`; -1 with ENOSYS where the kernel cannot do this.
int openBeneath(int folder, const char* relative);
// Tests turn the one-call walk off to exercise the walk of the older kernels.
void allowOpenBeneath(bool allowed);
int statAt(int folder, const char* name, struct stat* status, int flags);
int fileStatus(int fd, struct stat* status);
ssize_t readSome(int fd, void* buffer, size_t count);
ssize_t writeSome(int fd, const void* bytes, size_t count);
ssize_t copyRange(int source, int target, size_t count);
int flush(int fd);
int changeMode(int fd, mode_t mode);
int renameAt(int fromFolder, const char* from, int toFolder, const char* to);
int linkAt(int fromFolder, const char* from, int toFolder, const char* to);
int unlinkAt(int folder, const char* name, int flags);
int makeFolderAt(int folder, const char* name, mode_t mode);
int makeLinkAt(const char* target, int folder, const char* name);
ssize_t readLinkAt(int folder, const char* name, char* buffer, size_t size);
int closeFd(int fd);

}  // namespace foundation::files::system
