// What binds an account's machine installation to the shared owner programs:
// the launcher key of the machine baseline and the record of a new account.

#include "bootstrap/shared_launchers/shared_launchers.hpp"
#include "bootstrap/signed_programs/signed_programs.hpp"
#include "foundation/crypto/pem.hpp"
#include "foundation/paths/lexical.hpp"

namespace bootstrap::shared_launchers {

using foundation::fail;
namespace paths = foundation::paths;

namespace {

// Project of the Systems application, the one bound to shared owner programs.
constexpr std::string_view kSystemsProject = "vuro";
// Project the launcher entry of the program authority must name.
constexpr std::string_view kLauncherProject = "quillmar-launcher-vuro";

}  // namespace

Result<foundation::crypto::Ed25519PublicKey> ownerPublicKey(const machine::MachineLocations& locations,
                                                            const std::string& machineRoot,
                                                            const std::string& executablePath) {
  // Only the baseline's own bootstrap at executablePath can read these bytes; any failure is
  // returned unchanged.
  auto bytes = signed_programs::protectedProgramAuthorityBytes(locations, machineRoot, executablePath);
  if (!bytes) return std::unexpected(bytes.error());
  signed_programs::ProgramAuthorityRecord authority;
  // The authority must be schema 1 for the Systems project on darwin-x64, naming the expected
  // launcher project; anything else counts as unavailable.
  if (!foundation::json::decode(*bytes, authority) || authority.schema != 1 || authority.project != kSystemsProject ||
      authority.target != "darwin-x64" || authority.launcher.project != kLauncherProject) {
    return fail("installed launcher authority unavailable");
  }
  auto block = foundation::crypto::pem::decode(authority.launcher.publicKey);
  if (!block) return fail("installed launcher key unavailable");
  // The PEM block's bytes are parsed as a PKIX public key; a key of another type parses but is
  // refused below.
  auto key = foundation::crypto::parsePkixPublicKey(block->block.bytes);
  if (!key) return std::unexpected(key.error());
  if (!key->ed25519) return fail("installed launcher key type differs");
  return *key->ed25519;
}

Result<installation::Installation> newMachineAccountInstallation(const machine::MachineHost& host,
                                                                 const std::string& machineRoot,
                                                                 const machine::MachineBaseline& baseline,
                                                                 const std::string& dataDirectory) {
  installation::Installation record;
  record.schema = 1;
  record.target = baseline.target;
  record.identity = baseline.identity;
  // A new account starts on the baseline's generation, which is both active and base.
  record.active = baseline.generation;
  record.baseGeneration = baseline.generation;
  record.data = dataDirectory;
  record.machineRoot = machineRoot;
  // Other applications leave ownerProgramRoot empty.
  if (baseline.identity && baseline.identity->project == kSystemsProject) {
    // The Systems application runs the shared owner programs, whose key the
    // baseline must be able to show before an account is bound to them.
    if (auto key = ownerPublicKey(host.locations, machineRoot, host.executablePath); !key) {
      // The key itself is discarded; only its readability is required before binding.
      return std::unexpected(key.error());
    }
    const std::string shared = paths::join(host.locations.systemsProgramDirectory(), kSharedOwnerFolder);
    // The shared folder must contain no links before the record points at it.
    if (auto unlinked = signed_programs::programNoLinks(shared); !unlinked) return std::unexpected(unlinked.error());
    record.ownerProgramRoot = shared;
  }
  return record;
}

}  // namespace bootstrap::shared_launchers
