// The standard places of a machine baseline and of an account's data.

#include "bootstrap/machine/machine.hpp"
#include "foundation/paths/lexical.hpp"
#include "platform/locations.hpp"

namespace bootstrap::machine {

using foundation::fail;
namespace paths = foundation::paths;

namespace {

// The folder under the publisher directory that systemsProgramDirectory returns. It is kept apart
// from kMainNativeName although both hold the same text, because this one names a plain folder
// while the other gets ".app" appended to name a bundle.
constexpr std::string_view kSystemsProgramName = "Quillmar Systems";
constexpr std::string_view kMainNativeName = "Quillmar Systems";
// The bundle name that historicalVuroMachineRoot builds on. That root is accepted only for
// identities that vuroBinding matches.
constexpr std::string_view kHistoricalNativeName = "Vuro";

// Only these two exact target strings use the bundle-relative machine root. Any other text is not
// a Mac target here.
bool macTarget(std::string_view target) { return target == "darwin-amd64" || target == "darwin-arm64"; }

// ^[a-zA-Z0-9][a-zA-Z0-9._-]{0,159}$
bool validInstallId(std::string_view id) {
  // The length must be 1 to 160: the pattern's first character plus up to 159 more.
  if (id.empty() || id.size() > 160) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // The first character must be a letter or digit, and later ones may also be '.', '_' or '-'.
    // For example, "a.b-1" passes, ".a" fails at index 0 and "a/b" fails at index 1. So the id
    // joined under linuxPrograms stays one path component, and ".." is refused by its leading dot.
    if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
  }
  return true;
}

}  // namespace

// Every other machine location derives from this folder under the applications directory.
std::string MachineLocations::publisherDirectory() const { return paths::join(applications, bundles::kPublisherName); }

std::string MachineLocations::systemsProgramDirectory() const {
  return paths::join(publisherDirectory(), kSystemsProgramName);
}

// Example: with nativeName "X", the result is the publisher directory joined with
// "X.app/Contents/Resources/Program".
std::string MachineLocations::macMachineRoot(std::string_view nativeName) const {
  return paths::join(publisherDirectory(), std::string(nativeName) + ".app", "Contents", "Resources", "Program");
}

MachineLocations MachineLocations::compiledIn() {
  // Both folders come from compile-time platform constants, not from the environment.
  return {std::string(platform::locations::kApplications), std::string(platform::locations::kLinuxMachineRootBase)};
}

std::string MachineLocations::mainMachineRoot() const { return macMachineRoot(kMainNativeName); }

std::string MachineLocations::historicalVuroMachineRoot() const { return macMachineRoot(kHistoricalNativeName); }

bool vuroBinding(const bundles::ApplicationIdentity& identity) {
  // This matches only the project "vuro" with exactly this three-part native binding. Any other
  // binding of the same project does not count.
  return identity.project == "vuro" &&
         identity.nativeBinding ==
             bundles::ApplicationBinding{"quillmar-vuro-launcher", "quillmar-vuro", "com.quillmar.vuro"};
}

Result<std::string> standardAccountBase(std::string_view home) {
  // An empty or relative home is refused rather than resolved. Example: "/Users/a" gives
  // "/Users/a/Library/Application Support".
  if (home.empty() || !paths::isAbsolute(home)) return fail("normal account home unavailable");
  return paths::join(home, "Library", "Application Support");
}

Result<std::string> standardProgramRoot(const MachineLocations& locations, std::string_view target,
                                        std::string_view nativeName, std::string_view installId) {
  // Both identity parts are checked before the target. So a bad name or id fails as an identity
  // error even on an unsupported target.
  if (!bundles::nativeLabel(nativeName) || !validInstallId(installId)) return fail("invalid installation identity");
  // On Linux the install id picks the root and nativeName is only validated. On macOS nativeName
  // picks the bundle and the install id is only validated.
  if (target == "linux-amd64") return paths::join(locations.linuxPrograms, installId);
  if (macTarget(target)) return locations.macMachineRoot(nativeName);
  return fail("unsupported standard OS target");
}

bool recognizedMachineRoot(const MachineLocations& locations, std::string_view root, std::string_view standardRoot,
                           std::string_view target, const std::optional<bundles::ApplicationIdentity>& identity) {
  const std::string cleaned = paths::clean(root);
  // Only root is cleaned, and standardRoot is compared exactly as given.
  if (cleaned == standardRoot) return true;
  // The historical bundle root is accepted only on a Mac target and only for an identity with the
  // exact historical binding. A missing identity never matches it.
  return macTarget(target) && identity && vuroBinding(*identity) && cleaned == locations.historicalVuroMachineRoot();
}

bool migratedMacMachineRoot(const MachineLocations& locations, std::string_view recordedRoot,
                            std::string_view currentRoot, std::string_view target,
                            const std::optional<bundles::ApplicationIdentity>& identity) {
  const std::string main = locations.mainMachineRoot();
  // The current root must be the main root and the recorded root the historical one. Since the
  // recorded root then cannot equal main, the last call only checks the Mac target and the
  // historical binding.
  return paths::clean(currentRoot) == main && paths::clean(recordedRoot) == locations.historicalVuroMachineRoot() &&
         recognizedMachineRoot(locations, recordedRoot, main, target, identity);
}

}  // namespace bootstrap::machine
