/*
 * Works out the installation root that the bootstrap uses when no root is given, by walking up
 * from the executable's directory. Only an executable inside "<bundle>.app/Contents/MacOS" can
 * change the answer. Directly in the publisher directory, the answer is the bundle's machine root
 * if that root holds a regular baseline record. Elsewhere, it is the wrapper's parent folder if
 * that folder's shortcut record names the wrapper. Every other shape gives the executable's own
 * directory.
 */
#include "bootstrap/machine/machine.hpp"

#include <sys/stat.h>

#include "bootstrap/app_wrapper/app_wrapper.hpp"
#include "bootstrap/records/records.hpp"
#include "foundation/paths/lexical.hpp"

namespace bootstrap::machine {

namespace paths = foundation::paths;

namespace {

// The account's Mac wrapper runs a copy of the bootstrap from
// "<installation>/<name>.app/Contents/MacOS"; its installation is the folder
// whose "shortcut.json" names that wrapper.
bool ownWrapper(const std::string& wrapper, std::string_view home) {
  const std::string installation = paths::dir(wrapper);
  std::string name = paths::base(wrapper);
  // The only caller passes a name ending in ".app", so "Studio.app" becomes "Studio".
  name.resize(name.size() - std::string_view(".app").size());
  auto bytes = records::readRecordBytes(paths::join(installation, app_wrapper::kShortcutRecord));
  if (!bytes) return false;
  std::string account(home);
  // The home is looked up only after the shortcut record has been read.
  if (account.empty()) {
    auto found = app_wrapper::accountHome();
    if (!found) return false;
    account = *found;
  }
  auto record = app_wrapper::wrapperRecord(*bytes, installation, name, account);
  // The record must list files and name exactly this wrapper as its target.
  return record && !record->files.empty() && record->target == wrapper;
}

}  // namespace

std::string defaultInstallationRoot(const std::string& executablePath, std::string_view publisherDirectory,
                                    std::string_view home) {
  const std::string executableDirectory = paths::dir(executablePath);
  if (paths::base(executableDirectory) != "MacOS") return executableDirectory;
  const std::string contents = paths::dir(executableDirectory);
  if (paths::base(contents) != "Contents") return executableDirectory;
  const std::string bundle = paths::dir(contents);
  if (!paths::base(bundle).ends_with(".app")) return executableDirectory;
  if (paths::dir(bundle) != publisherDirectory) return ownWrapper(bundle, home) ? paths::dir(bundle) : executableDirectory;
  const std::string machineRoot = paths::join(bundle, "Contents", "Resources", "Program");
  struct stat status{};
  const std::string record = paths::join(machineRoot, kMachineBaselineRecord);
  // lstat does not follow links, so a link named like the record does not select the machine root.
  if (::lstat(record.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return executableDirectory;
  return machineRoot;
}

}  // namespace bootstrap::machine
