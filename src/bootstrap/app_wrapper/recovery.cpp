#include <sys/stat.h>

#include <cerrno>

#include "bootstrap/app_wrapper/app_wrapper.hpp"
#include "foundation/paths/lexical.hpp"

namespace bootstrap::app_wrapper {

// The wrapper itself is not part of this build yet. With no refresh journal
// there is nothing to recover; a journal means a refresh this build cannot
// finish, so it is left alone and reported.
foundation::Status recoverMacWrapper(const std::string& root) {
  struct stat status{};
  std::string journal = foundation::paths::join(root, "wrapper-refresh.json");
  if (::lstat(journal.c_str(), &status) != 0) {
    if (errno == ENOENT) return {};
    return foundation::failErrno("lstat " + journal);
  }
  return foundation::fail("wrapper refresh journal preserved: Mac wrapper recovery is not available in this build");
}

}  // namespace bootstrap::app_wrapper
