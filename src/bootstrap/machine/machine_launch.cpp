/*
 * Picks the installation root to launch. If the root holds no machine baseline record, the root
 * itself is returned. If the record exists, or lstat fails for any other reason, an error is
 * returned.
 */
#include "bootstrap/machine/machine_launch.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "foundation/paths/lexical.hpp"

namespace bootstrap::machine {

foundation::Result<std::string> resolveMachineLaunch(const std::string& root) {
  const std::string record = foundation::paths::join(root, kMachineBaselineRecord);
  struct stat status{};
  // lstat rather than stat, so a symbolic link in the record's place counts as present even if its
  // target is missing.
  if (::lstat(record.c_str(), &status) != 0) {
    if (errno == ENOENT) return root;  // a private installation
    return foundation::failErrno("lstat " + record);
  }
  return foundation::fail("launch through a machine baseline is not available in this build");
}

}  // namespace bootstrap::machine
