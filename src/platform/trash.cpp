#include "platform/trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/paths/lexical.hpp"
#include "platform/user_database.hpp"

namespace platform {

namespace {

// Whether this process may rename path away itself: write and search access
// to the folder that holds it and, for a folder, write access to the folder
// (its ".." entry changes). Access is that of the effective ids.
bool mayMoveItself(const std::string& path) {
  if (::geteuid() == 0) return true;
  const std::string parent = foundation::paths::dir(path);
  if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
  struct stat status;
  if (::fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return true;  // gio says why
  return !S_ISDIR(status.st_mode) || ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

}  // namespace

SystemProgramRun moveToTrash(const Trash& trash, const std::string& path) {
  const std::vector<std::string> command = {trash.program, "trash", "--", path};
  if (!mayMoveItself(path)) return runAsAdministrator(trash.prompt, command);
  // The trash is the account's own, below its home as the user database
  // names it; local files need none of the desktop's session services.
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "LANG=C", "GIO_USE_VFS=local"};
  if (auto account = lookupAccount(::geteuid()); account && !account->home.empty()) {
    environment.push_back("HOME=" + account->home);
  }
  return runSystemProgram(command, environment, trash.limits);
}

}  // namespace platform
