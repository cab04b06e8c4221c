#include "bootstrap/machine/default_root.hpp"

#include <sys/stat.h>

#include "foundation/paths/lexical.hpp"

namespace bootstrap::machine {

namespace paths = foundation::paths;

std::string defaultInstallationRoot(const std::string& executablePath, std::string_view publisherDirectory) {
  const std::string executableDirectory = paths::dir(executablePath);
  if (paths::base(executableDirectory) != "MacOS") return executableDirectory;
  const std::string contents = paths::dir(executableDirectory);
  if (paths::base(contents) != "Contents") return executableDirectory;
  const std::string bundle = paths::dir(contents);
  if (paths::dir(bundle) != publisherDirectory || !paths::base(bundle).ends_with(".app")) {
    return executableDirectory;
  }
  const std::string machineRoot = paths::join(bundle, "Contents", "Resources", "Program");
  struct stat status{};
  const std::string record = paths::join(machineRoot, "machine-installation.json");
  if (::lstat(record.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return executableDirectory;
  return machineRoot;
}

}  // namespace bootstrap::machine
