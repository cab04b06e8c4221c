// Checks of what the package left at the machine root. None of them changes
// anything: a mismatch is reported and the files stay for review.

#include <sys/stat.h>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/native_package/native_package.hpp"
#include "bootstrap/records/records.hpp"
#include "bootstrap/signed_programs/signed_programs.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/paths/lexical.hpp"

namespace bootstrap::native_package {

using foundation::fail;
namespace paths = foundation::paths;

namespace {

// The root's status, reached from "/" without following a link; std::nullopt
// when it does not exist.
Result<std::optional<struct stat>> rootStatus(const std::string& root) {
  if (auto unlinked = signed_programs::programNoLinks(root); !unlinked) return std::unexpected(unlinked.error());
  const std::string clean = paths::clean(root);
  auto parent = signed_programs::programFolder(paths::dir(clean));
  if (!parent) {
    if (parent.error().notFound()) return std::optional<struct stat>();
    return std::unexpected(parent.error());
  }
  auto status = parent->status(paths::base(clean));
  if (!status) {
    if (status.error().notFound()) return std::optional<struct stat>();
    return std::unexpected(status.error());
  }
  return std::optional<struct stat>(*status);
}

// The intent of reinstalling exactly the generation a baseline names.
PackageLifecycleIntent reinstallOf(const machine::MachineBaseline& baseline) {
  return {1, "darwin-amd64", "install", baseline.generation, baseline.generation};
}

}  // namespace

Status verifyPackageInstalledResult(const machine::MachineLocations& locations, const std::string& root,
                                    const PackageLifecycleIntent& intent) {
  auto baseline = machine::machineRecord(locations, root);
  if (!baseline) return std::unexpected(baseline.error());
  if (!baseline->identity || baseline->identity->project != "vuro" || !machine::vuroBinding(*baseline->identity) ||
      baseline->generation != intent.payloadSHA256 || baseline->ownerUsageProtocol != 1 ||
      baseline->uninstallFenceProtocol != 1) {
    return fail("installed native package differs from the pending operation");
  }
  // The descriptor is read once: the bytes hashed are the bytes decoded.
  auto generation = records::safePath(root, std::string(machine::kBaselineGenerations) + "/" + baseline->generation,
                                      false);
  auto descriptor = generation ? records::readRecordBytes(paths::join(*generation, bundles::kDescriptorName))
                               : Result<std::string>(std::unexpected(generation.error()));
  if (!descriptor || foundation::crypto::sha256Hex(*descriptor) != intent.payloadSHA256) {
    return fail("installed native package manifest differs");
  }
  bundles::Bundle bundle;
  if (auto decoded = foundation::json::decode(*descriptor, bundle); !decoded) return std::unexpected(decoded.error());
  if (auto verified = bundles::verifyBundle(*generation, bundle); !verified) return verified;
  auto entry = records::digest(paths::join(root, machine::kBaselineBootstrap));
  if (!entry || *entry != baseline->bootstrapSHA256) return fail("installed native package entry differs");
  return {};
}

Status verifyPackageRemovedResult(const std::string& root) {
  auto status = rootStatus(root);
  if (!status) return std::unexpected(status.error());
  if (*status) return fail("native package location remains; files retained for review");
  return {};
}

Status noPackageBaseline(const std::string& root) {
  auto status = rootStatus(root);
  if (!status) return std::unexpected(status.error());
  if (!*status) return {};
  if (S_ISDIR((*status)->st_mode)) {
    auto folder = signed_programs::programFolder(paths::clean(root));
    if (!folder) return std::unexpected(folder.error());
    auto names = folder->list();
    if (!names) return std::unexpected(names.error());
    if (names->empty()) return {};
  }
  return fail("native package remainder retained");
}

Status verifyPackageBaselineRestored(const machine::MachineLocations& locations, const std::string& root,
                                     const PackageBaselineSnapshot& snapshot) {
  if (!validPackageBaselineSnapshot(snapshot)) return fail("previous native package snapshot unavailable");
  if (!snapshot.hadBaseline) return noPackageBaseline(root);
  auto baseline = machine::machineRecord(locations, root);
  if (!baseline) return std::unexpected(baseline.error());
  if (*baseline != *snapshot.baseline) return fail("previous native package has not been restored");
  return verifyPackageInstalledResult(locations, root, reinstallOf(*baseline));
}

Result<PackageBaselineSnapshot> capturePackageBaseline(const machine::MachineLocations& locations,
                                                       const std::string& root, const PackageLifecycleIntent& intent) {
  // A first installation: nothing there yet.
  if (intent.action == "install" && noPackageBaseline(root)) return PackageBaselineSnapshot{false, std::nullopt};
  // Anything else must be an admitted baseline, so a removal needs one.
  auto baseline = machine::machineRecord(locations, root);
  if (!baseline) return std::unexpected(baseline.error());
  PackageBaselineSnapshot snapshot{true, *baseline};
  if (validPackageBaselineSnapshot(snapshot)) {
    // What the package replaces or removes must be intact, so that a rollback
    // has a verified state to come back to.
    const PackageLifecycleIntent expected = intent.action == "install" ? reinstallOf(*baseline) : intent;
    if (auto verified = verifyPackageInstalledResult(locations, root, expected); !verified) {
      return std::unexpected(verified.error());
    }
    return snapshot;
  }
  // A baseline of the historical kind (both protocols 0), or of a kind this
  // program does not know: only the explicit migration of the historical
  // application may replace it. The inventory of a historical baseline is
  // taken by that migration, which this build does not have.
  return fail("historical baseline requires the explicit native migration");
}

}  // namespace bootstrap::native_package
