// The program authority: the installer key inside the verified machine
// baseline, trusted only by the baseline's own bootstrap.

#include <fcntl.h>
#include <unistd.h>

#include "bootstrap/records/records.hpp"
#include "bootstrap/signed_programs/signed_programs.hpp"
#include "foundation/crypto/pem.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/unicode/lower.hpp"

namespace bootstrap::signed_programs {

using foundation::fail;
namespace paths = foundation::paths;

namespace {

// The SHA-256 of the running program's bytes, or nothing when they cannot be
// read. The path may be a link (a program started through one); what counts
// is the content.
std::optional<std::string> executableDigest(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // Opened read-only with O_CLOEXEC so the descriptor is not inherited by a program started later;
  // it is closed before the hash result is checked, so it is closed on success and failure alike.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto sum = foundation::crypto::sha256Descriptor(fd);
  ::close(fd);
  if (!sum) return std::nullopt;
  // The hex text form is what gets compared with the baseline's recorded bootstrap digest.
  return foundation::crypto::hex(*sum);
}

// The baseline generation's descriptor, proved to be the generation the
// record names before anything in it is believed.
Result<bundles::Bundle> namedDescriptor(const std::string& generationDirectory, const std::string& generation) {
  // The generation name is expected to be the SHA-256 hex of the descriptor bytes, so a descriptor
  // replaced in the folder fails here before any of it is decoded.
  auto bytes = records::readRecordBytes(paths::join(generationDirectory, bundles::kDescriptorName));
  if (!bytes) return std::unexpected(bytes.error());
  if (foundation::crypto::sha256Hex(*bytes) != generation) return fail("program authority differs");
  bundles::Bundle bundle;
  if (auto decoded = foundation::json::decode(*bytes, bundle); !decoded) return std::unexpected(decoded.error());
  return bundle;
}

}  // namespace

// Finds the authority file among the bundle's members. For a darwin target the entry must sit in
// Contents/MacOS, and the authority lies beside it in Contents/Resources: entry
// "A.app/Contents/MacOS/run" gives "A.app/Contents/Resources/" plus kAuthorityFileName. Other
// targets use the fixed "resources" folder.
Result<bundles::File> programAuthorityMember(const bundles::Bundle& bundle) {
  std::string path;
  if (bundle.target.starts_with("darwin-")) {
    const std::string macOS = paths::dir(bundle.entry);
    const std::string contents = paths::dir(macOS);
    if (paths::base(macOS) != "MacOS" || paths::base(contents) != "Contents") {
      return fail("installed macOS entry layout differs");
    }
    path = paths::join(contents, "Resources", kAuthorityFileName);
  } else {
    path = paths::join("resources", kAuthorityFileName);
  }
  // Names that differ only in letter case are one file where the file system
  // ignores case.
  const std::string lower = foundation::unicode::toLower(path);
  // Every member is compared in lower case; a second member matching in any case makes the result
  // ambiguous rather than picking one.
  const bundles::File* found = nullptr;
  for (const bundles::File& file : bundle.files) {
    if (foundation::unicode::toLower(file.path) != lower) continue;
    if (found != nullptr) return fail("installed program authority ambiguous");
    found = &file;
  }
  // The single match must also have exactly the expected spelling and must not be a link; a member
  // differing only in case is refused here.
  if (found == nullptr || found->path != path || found->isLink())
    return fail("installed program authority unavailable");
  return *found;
}

// Gives the authority file's bytes only after each step in a chain holds: the machine record, its
// identity binding, the running bootstrap's own digest, the descriptor named by the record's
// generation, the bundle contents, and finally the authority member's own digest. Any failure
// stops the chain with that step's error.
Result<std::string> protectedProgramAuthorityBytes(const machine::MachineLocations& locations,
                                                   const std::string& machineRoot, const std::string& ownExecutable) {
  const std::string root = paths::clean(machineRoot);
  auto baseline = machine::machineRecord(locations, root);
  if (!baseline) return std::unexpected(baseline.error());
  if (!machine::vuroBinding(*baseline->identity)) return fail("another installed project preserved");
  // Only a running program whose bytes hash to the baseline's recorded bootstrap digest may go on.
  if (executableDigest(ownExecutable) != baseline->bootstrapSHA256) return fail("fixed installed bootstrap required");

  auto generation =
      records::safePath(root, std::string(machine::kBaselineGenerations) + "/" + baseline->generation, false);
  if (!generation) return std::unexpected(generation.error());
  auto bundle = namedDescriptor(*generation, baseline->generation);
  if (!bundle) return std::unexpected(bundle.error());
  // The descriptor's members are checked against the generation folder before any one of them is
  // trusted.
  if (auto verified = bundles::verifyBundle(*generation, *bundle); !verified) {
    return std::unexpected(verified.error());
  }
  auto member = programAuthorityMember(*bundle);
  if (!member) return std::unexpected(member.error());
  auto path = records::safePath(*generation, member->path, false);
  if (!path) return std::unexpected(path.error());
  // Read through programRead, so the file must be regular, 1 to kMaxAuthorityBytes long and
  // unchanged during the read.
  auto bytes = programRead(*path, kMaxAuthorityBytes);
  if (!bytes) return std::unexpected(bytes.error());
  if (foundation::crypto::sha256Hex(*bytes) != member->sha256) return fail("program authority differs");
  return bytes;
}

Result<Ed25519PublicKey> programAuthority(const machine::MachineLocations& locations, const std::string& machineRoot,
                                          const std::string& ownExecutable) {
  auto bytes = protectedProgramAuthorityBytes(locations, machineRoot, ownExecutable);
  if (!bytes) return std::unexpected(bytes.error());
  // The record is accepted only as schema 1 for project "vuro" and target "darwin-x64". Its PEM
  // text must then decode to a PKIX public key that is Ed25519, or the call fails.
  ProgramAuthorityRecord record;
  if (!foundation::json::decode(*bytes, record) || record.schema != 1 || record.project != "vuro" ||
      record.target != "darwin-x64") {
    return fail("program authority identity differs");
  }
  auto block = foundation::crypto::pem::decode(record.publicKey);
  if (!block) return fail("program authority unavailable");
  auto key = foundation::crypto::parsePkixPublicKey(block->block.bytes);
  if (!key) return std::unexpected(key.error());
  if (!key->ed25519) return fail("program authority key type differs");
  return *key->ed25519;
}

}  // namespace bootstrap::signed_programs
