// One phase of the native installer package, as its scripts run it: root, the
// fixed Systems root, the intent on standard input.

#include <unistd.h>

#include <cerrno>

#include "bootstrap/native_package/native_package.hpp"
#include "bootstrap/program_installation/program_installation.hpp"
#include "bootstrap/shared_launchers/shared_launchers.hpp"
#include "bootstrap/signed_programs/signed_programs.hpp"
#include "foundation/paths/lexical.hpp"

namespace bootstrap::native_package {

using foundation::fail;
using foundation::failErrno;
namespace paths = foundation::paths;

namespace {

bool knownPhase(std::string_view phase) {
  return phase == kBegin || phase == kFinish || phase == kRollbackRemove || phase == kRollbackInstall ||
         phase == kRollbackInstalled;
}

// Reads the input until its end, but never more than one byte past the
// intent's limit: an intent that long is refused without reading the rest.
Result<std::string> readIntent(int input) {
  std::string bytes(kMaxIntentBytes + 1, '\0');
  size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t got = ::read(input, bytes.data() + have, bytes.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failErrno("read native package operation intent");
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  bytes.resize(have);
  return bytes;
}

// The route into the migration of the historical system-wide application,
// which gets every phase first. This build has no migration: a transition
// journal, or a "begin" over a baseline of the historical kind, ends the
// phase with a clear refusal; everything else is left to the ordinary phases.
Result<bool> routeHistoricalNativePackagePhase(const machine::MachineLocations& locations, const std::string& root,
                                               std::string_view phase, const PackageLifecycleIntent& intent) {
  const std::string publisher = locations.publisherDirectory();
  auto journal = machine::readHistoricalMacGate(publisher);
  if (!journal) return std::unexpected(journal.error());
  if (*journal) return fail("historical native package transition is not available in this build");
  if (phase != kBegin) return false;
  // The candidate: the historical "Vuro.app" when it exists, otherwise the
  // bundle the root belongs to.
  const std::string own = paths::dir(paths::dir(paths::dir(paths::clean(root))));
  const std::string historical = paths::dir(paths::dir(paths::dir(locations.historicalVuroMachineRoot())));
  std::string candidate = own;
  if (auto folder = signed_programs::programFolder(publisher)) {
    auto status = folder->status(paths::base(historical));
    if (status) {
      candidate = historical;
    } else if (!status.error().notFound()) {
      return std::unexpected(status.error());
    }
  } else if (!folder.error().notFound()) {
    return std::unexpected(folder.error());
  }
  auto record = machine::machineRecord(locations, paths::join(candidate, "Contents/Resources/Program"));
  if (!record) {
    if (record.error().notFound()) return false;
    return std::unexpected(record.error());
  }
  if (record->ownerUsageProtocol != 0 || record->uninstallFenceProtocol != 0) {
    if (candidate == own) return false;
    return fail("another Mac APP retained");
  }
  if (intent.action == "install") return fail("historical baseline requires the explicit native migration");
  return fail("historical Mac removal requires its established native package");
}

// "begin": the installer lock for the whole phase (no privileged
// installation runs meanwhile), the fence and lifetime files made, then the
// snapshot under the package's own locks.
Status beginPhase(const PackageHost& host, const std::string& root, const PackageLifecycleIntent& intent) {
  auto installer = program_installation::lockPublisherPrograms(host.locations);
  if (!installer) return std::unexpected(installer.error());
  if (auto fence = machine::preparePublisherLifecycleFence(host.locations.publisherDirectory()); !fence) {
    return std::unexpected(fence.error());
  }
  if (auto usage = shared_launchers::prepareSharedOwnerUsageFile(host.locations.systemsProgramDirectory()); !usage) {
    return std::unexpected(usage.error());
  }
  return withPackageLifecycleLocks(host.locations,
                                   [&] { return beginPackageLifecycleSnapshot(host.locations, root, intent); });
}

}  // namespace

PackageHost PackageHost::current() { return {machine::MachineLocations::compiledIn(), ::geteuid()}; }

Status machinePackagePhase(const PackageHost& host, const std::string& root, const std::string& phase, int input) {
  // Nothing is read before the caller is known to be root.
  if (host.effectiveUser != 0) return fail("native package phase requires the OS installer");
  if (!knownPhase(phase)) return fail("unknown native package phase");
  if (!paths::isAbsolute(root) || paths::clean(root) != host.locations.mainMachineRoot()) {
    return fail("native package phase requires the fixed Systems root");
  }
  if (auto unlinked = signed_programs::programNoLinks(root); !unlinked) return unlinked;
  auto bytes = readIntent(input);
  if (!bytes) return std::unexpected(bytes.error());
  auto intent = decodePackageLifecycle(*bytes);
  if (!intent) return std::unexpected(intent.error());
  if (phase == kRollbackRemove && intent->action != "remove") {
    return fail("native removal rollback intent unavailable");
  }
  if ((phase == kRollbackInstall || phase == kRollbackInstalled) && intent->action != "install") {
    return fail("native installation rollback intent unavailable");
  }
  const std::string fixedRoot = paths::clean(root);
  auto handled = routeHistoricalNativePackagePhase(host.locations, fixedRoot, phase, *intent);
  if (!handled) return std::unexpected(handled.error());
  if (*handled) return {};

  if (phase == kBegin) return beginPhase(host, fixedRoot, *intent);
  if (phase == kFinish || phase == kRollbackRemove) {
    return withPackageLifecycleLocks(
        host.locations, [&] { return finishPackageLifecycle(host.locations, fixedRoot, phase, *intent); });
  }
  return withPackageLifecycleLocks(
      host.locations, [&] { return rollbackPackageLifecycle(host.locations, fixedRoot, phase, *intent); });
}

}  // namespace bootstrap::native_package
