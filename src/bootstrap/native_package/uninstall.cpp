// The explicit removal of the machine baseline: the application bundle goes
// to the trash under the removal lease; the player data stays.

#include "bootstrap/native_package/native_package.hpp"
#include "foundation/paths/lexical.hpp"

namespace bootstrap::native_package {

using foundation::Error;
namespace paths = foundation::paths;

UninstallHost UninstallHost::current() { return {machine::MachineLocations::compiledIn(), platform::Trash{}}; }

Status openMachineUninstaller(const UninstallHost& host, const std::string& machineRoot) {
  auto baseline = machine::machineRecord(host.locations, machineRoot);
  if (!baseline) return std::unexpected(baseline.error());
  auto removal = [&] { return removeNativeMachinePackage(host.trash, machineRoot); };
  // A baseline of the historical kind takes no leases: nothing to wait for.
  if (baseline->ownerUsageProtocol != 1) return removal();
  return machine::requestMachineRemoval(host.locations, baseline->ownerUsageProtocol,
                                        baseline->uninstallFenceProtocol, removal);
}

Status removeNativeMachinePackage(const platform::Trash& trash, const std::string& machineRoot) {
  // "<bundle>.app/Contents/Resources/Program": the bundle is three levels up.
  const std::string bundle = paths::dir(paths::dir(paths::dir(paths::clean(machineRoot))));
  auto moved = platform::moveToTrash(trash, bundle);
  if (moved.status) return {};
  // The program's own words first, without the final line end, then why the
  // run failed; the bundle stays where it is.
  std::string output = std::move(moved.output);
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return std::unexpected(Error::wrap("native Mac removal: " + output + ": ", moved.status.error()));
}

}  // namespace bootstrap::native_package
