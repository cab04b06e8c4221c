// Index members of a component manifest, account ids, and the bounded buffer
// for a worker's output.

#include "bootstrap/signed_programs/signed_programs.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/paths/lexical.hpp"

namespace bootstrap::signed_programs {

using foundation::fail;
namespace paths = foundation::paths;

namespace {

constexpr std::string_view kIndexFolder = "packaging/vuro/";
constexpr std::string_view kInstallerIndex = "managed-library.json";
constexpr std::string_view kMigrationIndex = "migration-library.json";

// "packaging/vuro/<name>" at the top or below any folder.
bool indexMember(std::string_view path, std::string_view name) {
  // Example: "x/packaging/vuro/managed-library.json" matches through the slash-prefixed tail,
  // while "xpackaging/vuro/managed-library.json" does not.
  const std::string tail = std::string(kIndexFolder) + std::string(name);
  return path == tail || path.ends_with("/" + tail);
}

// Only sizes from 1 to kMaxIndexBytes count as usable.
bool indexSize(const ProgramMember& member) { return member.size >= 1 && member.size <= kMaxIndexBytes; }

}  // namespace

std::string sharedOwnerAccountID(std::string_view stateRoot) {
  // The id is the SHA-256 hex of the lexically cleaned root, so spellings that clean to one path
  // share one id.
  return foundation::crypto::sha256Hex(paths::clean(stateRoot));
}

bool sameOwnerPath(std::string_view a, std::string_view b) { return paths::clean(a) == paths::clean(b); }

// Returns the installer index first and, when it is asked for and present, the migration index
// second. Two members matching the same index fail as ambiguous, and a migration index outside the
// installer index's folder fails.
Result<std::vector<ProgramMember>> programCatalogueMembers(bool withMigration, const ProgramManifest& manifest) {
  const ProgramMember* installer = nullptr;
  const ProgramMember* migration = nullptr;
  for (const ProgramMember& member : manifest.files) {
    if (indexMember(member.path, kInstallerIndex)) {
      if (installer != nullptr) return fail("ambiguous installer index");
      installer = &member;
    } else if (withMigration && indexMember(member.path, kMigrationIndex)) {
      if (migration != nullptr) return fail("ambiguous migration index");
      migration = &member;
    }
  }
  if (installer == nullptr || !indexSize(*installer)) return fail("installer index unavailable");
  std::vector<ProgramMember> members = {*installer};
  if (migration != nullptr) {
    if (!indexSize(*migration) || paths::dir(migration->path) != paths::dir(installer->path)) {
      return fail("migration index unavailable");
    }
    members.push_back(*migration);
  }
  return members;
}

Status ProgramOutput::write(std::string_view bytes) {
  // The check is written as a subtraction so the sum cannot overflow; write keeps unread_ at or
  // below kMaxProgramOutput. Example: with a limit of 100, 90 bytes unread and 11 new bytes, 11 >
  // 10, so it fails and nothing is appended.
  if (bytes.size() > kMaxProgramOutput - unread_.size()) return fail("oversized installer receipt");
  unread_.append(bytes);
  return {};
}

std::string ProgramOutput::read(size_t count) {
  // Takes up to count bytes from the front; it returns fewer, or none, when less is buffered.
  std::string taken = unread_.substr(0, count);
  unread_.erase(0, taken.size());
  return taken;
}

}  // namespace bootstrap::signed_programs
