// The lifetime file of the shared owner programs, the usage lease a launch
// holds on them, and where an installation's candidate generation lives.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "bootstrap/records/records.hpp"
#include "bootstrap/shared_launchers/shared_launchers.hpp"
#include "bootstrap/signed_programs/signed_programs.hpp"
#include "foundation/files/files.hpp"
#include "foundation/paths/lexical.hpp"

namespace bootstrap::shared_launchers {

using foundation::Error;
using foundation::fail;
using platform::AdvisoryLock;
using platform::HeldLocks;
using platform::LockMode;
namespace files = foundation::files;
namespace paths = foundation::paths;

namespace {

// Returned by installedOwnerGeneration for any generation other than the machine base when the
// record names shared owner programs.
constexpr std::string_view kSharedOwnerUnavailable = "shared owner programs are not available in this build";
// Small cap for reading back the fixed content.
constexpr size_t kLifetimeReadLimit = 128;

// Relative entry "generations/<name>", resolved against a root by records::safePath.
std::string generationEntry(const std::string& name) {
  return std::string(installation::kGenerationsDirectory) + "/" + name;
}

// Writes the content into the new file; every failure of the write, the
// flush, the mode and the close is reported, joined.
Status fillLifetimeFile(files::Fd file, const std::string& path) {
  // Each step runs even after an earlier one fails, so the descriptor is always closed, and all
  // failures are reported together.
  std::optional<Error> failure;
  auto note = [&failure](Status status) {
    if (status) return;
    failure = failure ? Error::join(std::move(*failure), status.error()) : status.error();
  };
  note(files::writeAll(file.get(), kOwnerUsageContent, path));
  note(::fsync(file.get()) == 0 ? Status() : foundation::failErrno("sync " + path));
  // Sets the mode explicitly, since the creation mode may have been narrowed by the process umask.
  note(::fchmod(file.get(), 0644) == 0 ? Status() : foundation::failErrno("chmod " + path));
  note(file.close(path));
  if (failure) return fail(std::move(*failure));
  return {};
}

}  // namespace

Result<std::string> prepareSharedOwnerUsageFile(const std::string& systemsProgramDirectory) {
  const std::string path = paths::join(systemsProgramDirectory, kOwnerUsageFile);
  // Refuses a link in place of the file before creating or reading it.
  if (auto unlinked = signed_programs::programNoLinks(path); !unlinked) return std::unexpected(unlinked.error());
  auto folder = signed_programs::programFolder(systemsProgramDirectory);
  if (!folder) return std::unexpected(folder.error());
  auto created = folder->createExclusive(kOwnerUsageFile, 0644);
  if (created) {
    if (auto filled = fillLifetimeFile(std::move(*created), path); !filled) return std::unexpected(filled.error());
  } else if (created.error().systemNumber() != EEXIST) {
    return std::unexpected(created.error());
  }
  auto bytes = signed_programs::programRead(path, kLifetimeReadLimit);
  // Covers both the new and the existing file: content must be exactly kOwnerUsageContent.
  if (!bytes || *bytes != kOwnerUsageContent) return fail("persistent shared lifetime file differs");
  return path;
}

Result<AdvisoryLock> lockSharedOwnerUsageFile(const std::string& path, LockMode mode) {
  if (auto unlinked = signed_programs::programNoLinks(path); !unlinked) return std::unexpected(unlinked.error());
  auto folder = signed_programs::programFolder(paths::dir(path));
  if (!folder) return std::unexpected(folder.error());
  auto opened = folder->openForReading(paths::base(path));
  if (!opened) {
    if (opened.error().is(files::kNotRegular)) return fail("shared lifetime file unavailable");
    return std::unexpected(opened.error());
  }
  // Does not wait: an empty result means another holder has a conflicting lock.
  auto lock = AdvisoryLock::tryTake(std::move(opened->fd), mode);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return fail(std::string(kLifetimeOccupied));
  return std::move(**lock);
}

Result<HeldLocks> sharedOwnerUsageForInstallation(const machine::MachineLocations& locations,
                                                  const std::string& generation,
                                                  const installation::Installation& record) {
  // Without a machineRoot both protocols stay 0.
  int64_t usageProtocol = 0;
  int64_t fenceProtocol = 0;
  if (!record.machineRoot.empty()) {
    auto baseline = machine::machineRecord(locations, record.machineRoot);
    if (!baseline) return std::unexpected(baseline.error());
    usageProtocol = baseline->ownerUsageProtocol;
    fenceProtocol = baseline->uninstallFenceProtocol;
  }
  // A baseline with a newer usage protocol is refused.
  if (usageProtocol > 1) return fail("unknown machine owner lifetime protocol");
  // Example: usageProtocol 0 and generation equal to the base generation gives no locks;
  // ownerProgramRoot set with any other generation takes the locks even at protocol 0.
  const bool sharedGeneration = !record.ownerProgramRoot.empty() && generation != record.baseGeneration;
  if (usageProtocol != 1 && !sharedGeneration) return HeldLocks();
  const std::string systems = locations.systemsProgramDirectory();
  // A recorded owner root must be the shared folder of this machine's Systems program directory.
  if (!record.ownerProgramRoot.empty() &&
      !signed_programs::sameOwnerPath(record.ownerProgramRoot, paths::join(systems, kSharedOwnerFolder))) {
    return fail("shared lifetime location differs");
  }
  // Both locks in shared mode; the flag is whether the baseline's uninstall fence protocol is 1.
  return machine::lockFenceAndLifetime(locations, fenceProtocol == 1, LockMode::shared);
}

Result<std::string> installedOwnerGeneration(const std::string& root, const std::string& candidate,
                                             const installation::Installation& record) {
  // The machine's base generation always lives under the machine root.
  if (!record.machineRoot.empty() && candidate == record.baseGeneration) {
    return records::safePath(record.machineRoot, generationEntry(candidate), false);
  }
  if (!record.ownerProgramRoot.empty()) return fail(std::string(kSharedOwnerUnavailable));
  // Only an installation with its own programs resolves other generations under its own root.
  return records::safePath(root, generationEntry(candidate), false);
}

}  // namespace bootstrap::shared_launchers
