/*
 * Identifies and replaces the bootstrap program carried by packages, machine baselines and account
 * installations. bootstrapMember finds the bootstrap entry in a bundle's file list from the
 * bundle's target. currentProtectedMachineOwner uses it to prove that the running executable is
 * the baseline's own bootstrap, checking its digest, its resolved path and the baseline
 * generation's descriptor. upgradeBootstrap uses it to bind the new bytes to the new bundle,
 * stages them next to the account's copy and renames them over it. The rename happens only when
 * one of the record's generations binds the bytes installed now, and those bytes did not change
 * while the copy was staged.
 */
#include "bootstrap/machine/machine.hpp"

#include <cstdio>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/records/records.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/faults/fault_point.hpp"
#include "foundation/files/files.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/patterns/patterns.hpp"

namespace bootstrap::machine {

using bundles::Bundle;
using bundles::File;
using foundation::fail;
using foundation::failErrno;
namespace paths = foundation::paths;

namespace {

// The package among the record's generations that binds the installed
// bootstrap's bytes (digest installed), if any.
std::optional<std::string> bindingPackage(const std::string& accountRoot, const installation::Installation& record,
                                          const Bundle& newBundle, const std::string& installed) {
  // Generations are tried as active, previous, pending; the first that passes every check and
  // lists a bootstrap with the installed digest wins, and a failing generation is skipped, not
  // reported.
  for (const std::string* generation : {&record.active, &record.previous, &record.pending}) {
    // Only a digest-shaped name is joined into a path, so an empty field never names a folder.
    if (!foundation::patterns::isDigest(*generation)) continue;
    auto directory = records::safePath(accountRoot, std::string(installation::kGenerationsDirectory) + "/" + *generation,
                                       false);
    if (!directory) continue;
    const std::string descriptor = *directory + "/" + std::string(bundles::kDescriptorName);
    auto sum = records::digest(descriptor);
    // The descriptor's digest must equal the generation's name, so the folder holds exactly the
    // generation the record names.
    if (!sum || *sum != *generation) continue;
    Bundle bundle;
    if (!records::readJSON(descriptor, bundle) || bundle.schema != 1 || bundle.target != newBundle.target) continue;
    // The old package's identity must be one the new package may succeed; otherwise its bootstrap
    // cannot vouch for an upgrade to this package.
    if (!bundles::preserveApplicationIdentity(bundle.identity, newBundle.identity, newBundle.target)) continue;
    auto member = bootstrapMember(bundle);
    if (member && member->sha256 == installed) return *generation;
  }
  return std::nullopt;
}

}  // namespace

Status compatibleMachineAccountIdentity(const std::optional<bundles::ApplicationIdentity>& baseline,
                                        const std::optional<bundles::ApplicationIdentity>& account,
                                        std::string_view target) {
  // An account with a lower revision is the predecessor, so the arguments swap: baseline revision
  // 3 and account revision 2 check 2 against 3. If either identity is absent, the baseline is
  // taken as the predecessor.
  if (baseline && account && account->identityRevision < baseline->identityRevision) {
    return bundles::preserveApplicationIdentity(account, baseline, target);
  }
  return bundles::preserveApplicationIdentity(baseline, account, target);
}

Result<File> bootstrapMember(const Bundle& bundle) {
  const bool darwin = bundle.target.starts_with("darwin-");
  const bool windows = bundle.target.starts_with("windows-");
  // For example, "darwin-amd64" gives "Contents/Resources/bootstrap/quillmar-bootstrap" and
  // "windows-amd64" gives "resources/bootstrap/quillmar-bootstrap.exe".
  std::string path = std::string(darwin ? "Contents/Resources/bootstrap/" : "resources/bootstrap/") +
                     "quillmar-bootstrap" + (windows ? ".exe" : "");
  for (const File& file : bundle.files) {
    if (file.path != path) continue;
    // The first entry with that path decides: a link, or a file with no execute bit on a
    // non-Windows target, ends the search with the error.
    if (!file.isLink() && (windows || (file.mode & 0111) != 0)) return file;
    break;
  }
  return fail("closed bootstrap member absent");
}

Result<bool> currentProtectedMachineOwner(const MachineLocations& locations, const std::string& executablePath,
                                          const std::string& executableDigest, const installation::Installation& record) {
  // An empty machineRoot means the installation was not derived from a baseline.
  if (record.machineRoot.empty()) return false;
  auto baseline = machineRecord(locations, record.machineRoot);
  if (!baseline) return std::unexpected(baseline.error());
  if (baseline->target != record.target || executableDigest != baseline->bootstrapSHA256 ||
      !compatibleMachineAccountIdentity(baseline->identity, record.identity, baseline->target)) {
    return fail("running machine owner binding differs");
  }
  // The fixed owner is started either as the machine root's bootstrap or as
  // the application's native executable; both are compared with links resolved.
  auto running = foundation::files::resolvedPath(executablePath);
  if (!running) return std::unexpected(running.error());
  const std::string root = paths::clean(record.machineRoot);
  bool matched = false;
  for (const std::string& candidate :
       {paths::join(root, kBaselineBootstrap), paths::join(root, "..", "..", "MacOS", "Quillmar")}) {
    auto resolved = foundation::files::resolvedPath(candidate);
    // Both candidates are resolved; a candidate that cannot be resolved simply does not match.
    matched = matched || (resolved && *resolved == *running);
  }
  if (!matched) return fail("fixed machine owner executable differs");

  auto generation = records::safePath(root, std::string(kBaselineGenerations) + "/" + baseline->generation, false);
  if (!generation) return std::unexpected(generation.error());
  auto bytes = records::readRecordBytes(paths::join(*generation, bundles::kDescriptorName));
  // The bytes are read once, so the descriptor that is decoded is the same one that was hashed.
  if (!bytes || foundation::crypto::sha256Hex(*bytes) != baseline->generation) {
    return fail("fixed machine baseline inventory differs");
  }
  Bundle bundle;
  if (auto decoded = foundation::json::decode(*bytes, bundle); !decoded) return std::unexpected(decoded.error());
  if (bundle.identity != baseline->identity) return fail("fixed machine baseline identity differs");
  // The generation's files are verified before its bootstrap member's digest is trusted.
  if (auto verified = bundles::verifyBundle(*generation, bundle); !verified) return std::unexpected(verified.error());
  auto member = bootstrapMember(bundle);
  if (!member || member->sha256 != executableDigest) return fail("fixed owner is not a member of its baseline");
  return true;
}

Status upgradeBootstrap(const std::string& accountRoot, const std::string& newPath, const std::string& newDigest,
                        int64_t newSize, const installation::Installation& record, const Bundle& newBundle) {
  auto member = bootstrapMember(newBundle);
  // Both the digest and the size must equal the new bundle's bootstrap member.
  if (!member || member->sha256 != newDigest || member->size != newSize) {
    return fail("replacement helper is not bound to the verified new package");
  }
  auto current = records::safePath(accountRoot, installation::kPrivateBootstrap, false);
  if (!current) return std::unexpected(current.error());
  auto installed = records::digest(*current);
  if (!installed) return std::unexpected(installed.error());
  // An installed copy that no known generation binds is kept, and nothing is staged.
  if (!bindingPackage(accountRoot, record, newBundle, *installed)) {
    return fail("unknown fixed bootstrap retained; no verified previous package binds its bytes");
  }
  // The staged name carries the new digest ("<private bootstrap>.<newDigest>.new") and lies in the
  // same folder, so the rename stays within one directory.
  auto staged = records::safePath(accountRoot, std::string(installation::kPrivateBootstrap) + "." + newDigest + ".new",
                                  false);
  if (!staged) return std::unexpected(staged.error());
  if (auto copied = bundles::copyVerified(newPath, *staged, File{"", newDigest, newSize, 0700, ""}); !copied) {
    return copied;
  }
  foundation::faults::reach("bootstrap-upgrade-staged");
  // Hashing the installed copy again catches a change made between the first digest and the
  // rename; the installed copy is then kept.
  auto again = records::digest(*current);
  if (!again || *again != *installed) return fail("fixed bootstrap changed during preparation; kept");
  if (::rename(staged->c_str(), current->c_str()) != 0) return failErrno("rename " + *staged);
  // The account root is synced after the rename so that the replacement persists.
  return records::syncDir(accountRoot);
}

}  // namespace bootstrap::machine
