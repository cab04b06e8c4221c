// Copying an admitted game generation into the account's private namespace:
// every file copied with the verified copy and hashed once more, the folder
// proved to hold exactly the listed files, then the floor, the inventory and
// the receipt, in that order. An interrupted copy is continued by the next
// one: complete files are kept, a partial file is continued after its prefix
// is proved.

#include <sys/stat.h>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/game_ledger/game_ledger.hpp"
#include "bootstrap/game_ledger/ledger_files_internal.hpp"
#include "bootstrap/records/records.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/faults/fault_point.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/patterns/patterns.hpp"
#include "foundation/sync/ordered_work.hpp"

namespace bootstrap::game_ledger {

using foundation::fail;
using foundation::patterns::isDigest;
using signed_programs::ProgramMember;
namespace files = foundation::files;
namespace paths = foundation::paths;

namespace {

// Room kept free on the generation's volume beyond the bytes still to copy.
constexpr uint64_t kSpareBytes = 67'108'864;
// Copies and hashes run several files at a time: most files of a generation
// are small, and each ends with a flush whose wait the others can fill.
constexpr size_t kCopyWorkers = 32;

// The bytes still to be written: every listed file that is not yet in place
// with its full size.
Result<uint64_t> bytesToCopy(files::FolderTree& target, const std::vector<ProgramMember>& members) {
  uint64_t needed = kSpareBytes;
  for (const ProgramMember& member : members) {
    auto entry = target.entry(member.path);
    if (entry) {
      auto status = entry->folder.status(entry->name);
      if (status && S_ISREG(status->st_mode) && status->st_size == member.size) continue;
      if (!status && !status.error().notFound()) return std::unexpected(status.error());
    } else if (!entry.error().notFound()) {
      return std::unexpected(entry.error());
    }
    needed += static_cast<uint64_t>(member.size);
  }
  return needed;
}

// Copies every member with the verified copy, several at a time. The
// destination folders are made first, one after another, so that no two
// copies race to create the same folder. The first failure in list order is
// the one answered; no later copy starts after it.
Status copyMembers(files::FolderTree& source, files::FolderTree& target, const std::vector<ProgramMember>& members) {
  std::vector<files::Entry> destinations;
  destinations.reserve(members.size());
  for (const ProgramMember& member : members) {
    auto to = target.entry(member.path, {.create = true, .mode = 0755, .durable = true});
    if (!to) return std::unexpected(to.error());
    destinations.push_back(std::move(*to));
  }
  auto copied = foundation::sync::orderedWork(members.size(), kCopyWorkers, [&](size_t i) -> Status {
    const ProgramMember& member = members[i];
    auto from = source.entry(member.path);
    if (!from) return std::unexpected(from.error());
    const bundles::File file{member.path, member.sha256, member.size, member.executable ? 0755u : 0644u, {}};
    // Nothing the account can read appears before its digest is proved.
    return bundles::copyVerified(*from, destinations[i], file, {.privatePartial = true, .flushFolder = false});
  });
  if (!copied) return copied;
  // Each folder's new names reach stable storage once, not once per file.
  return bundles::flushDestinationFolders(destinations);
}

// The second pass: each file is a plain file of its listed size and digest.
Status verifyCopied(files::FolderTree& target, const std::vector<ProgramMember>& members) {
  return foundation::sync::orderedWork(members.size(), kCopyWorkers, [&](size_t i) -> Status {
    const ProgramMember& member = members[i];
    auto entry = target.entry(member.path);
    if (!entry) return fail("Kesra copied generation size differs");
    auto file = entry->folder.openForReading(entry->name);
    if (!file || file->status.st_size != member.size) return fail("Kesra copied generation size differs");
    auto digest = foundation::crypto::sha256Descriptor(file->fd.get());
    if (!digest) return std::unexpected(digest.error());
    if (foundation::crypto::hex(*digest) != member.sha256) return fail("Kesra copied generation content differs");
    return {};
  });
}

}  // namespace

Result<std::string> KesraGameJournal::copyGeneration(const std::string& operation,
                                                     const AdmittedKesraGameGeneration& generation) const {
  const signed_programs::ProgramManifest& manifest = generation.manifest;
  if (!paths::isAbsolute(publisher) || !foundation::patterns::isUuidV4(scope.namespaceId) ||
      !foundation::patterns::isUuidV4(operation) || generation.payload.empty() || !isDigest(generation.hash) ||
      manifest.target != scope.target) {
    return fail("Kesra generation copy unavailable");
  }
  if (auto clear = signed_programs::programNoLinks(folder); !clear) return std::unexpected(clear.error());
  if (auto checked = checkGenerationFloor(generation); !checked) return std::unexpected(checked.error());

  // The generations live in the account's private namespace, which is made
  // (or proved) private before anything is copied into it.
  auto space = privateGenerationNamespace();
  if (!space) return std::unexpected(space.error());
  const std::string name = manifest.role + "-" + generation.hash;
  const std::string destination = paths::join(*space, "generations", name);
  auto made = signed_programs::programMkdir(*space, "generations/" + name);
  if (!made) return std::unexpected(made.error());
  if (auto exact = exactKesraGameMembers(destination, manifest.files, true); !exact) {
    return std::unexpected(exact.error());
  }
  files::FolderTree target(std::move(*made));
  auto needed = bytesToCopy(target, manifest.files);
  if (!needed) return std::unexpected(needed.error());
  if (auto room = records::checkSpace(destination, *needed); !room) return std::unexpected(room.error());

  auto sourceFolder = detail::linkFreeFolder(generation.source);
  if (!sourceFolder) return std::unexpected(sourceFolder.error());
  files::FolderTree source(std::move(*sourceFolder));
  if (auto copied = copyMembers(source, target, manifest.files); !copied) return std::unexpected(copied.error());
  if (auto verified = verifyCopied(target, manifest.files); !verified) return std::unexpected(verified.error());
  if (auto exact = exactKesraGameMembers(destination, manifest.files, false); !exact) {
    return std::unexpected(exact.error());
  }

  if (auto advanced = advanceGenerationFloor(generation); !advanced) return std::unexpected(advanced.error());
  foundation::faults::reach("kesra-copy-floor-advanced");
  for (std::string_view recordFolder : {"generation-inventories", "generation-receipts"}) {
    if (auto folderMade = signed_programs::programMkdir(folder, recordFolder); !folderMade) {
      return std::unexpected(folderMade.error());
    }
  }
  if (auto inventory = publish(paths::join(folder, "generation-inventories", name + ".json"), generation.payload,
                               kInventoryLimit);
      !inventory) {
    return std::unexpected(inventory.error());
  }
  foundation::faults::reach("kesra-copy-inventory-published");

  const strictjson::GenerationExpected expected{scope.target,           scope.namespaceId,
                                                scope.principalInstallationId, manifest.role,
                                                generation.hash,        name,
                                                manifest.version,       manifest.sequence};
  const std::string receiptPath = paths::join(folder, "generation-receipts", name + ".json");
  auto entry = detail::linkFreeEntry(receiptPath);
  if (!entry) return std::unexpected(entry.error());
  auto stored = detail::readIfPresent(*entry, kSmallRecordLimit);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    // A generation installed by an earlier write keeps that write's receipt.
    auto digest = strictjson::ParseGeneration(**stored, expected);
    if (!digest) return std::unexpected(digest.error());
    return foundation::crypto::hex(*digest);
  }
  strictjson::GenerationReceipt receipt;
  receipt.appId = kAppId;
  receipt.closureVerified = true;
  receipt.generationRelative = name;
  receipt.manifestPayloadSHA256 = generation.hash;
  receipt.namespaceId = scope.namespaceId;
  receipt.operationId = operation;
  receipt.principalInstallationId = scope.principalInstallationId;
  receipt.project = kProject;
  receipt.role = manifest.role;
  receipt.schema = 1;
  receipt.sequence = manifest.sequence;
  receipt.target = scope.target;
  receipt.type = strictjson::kReceiptType;
  receipt.version = manifest.version;
  const std::string bytes = kesraGameRecordBytes(receipt);
  if (auto published = publish(receiptPath, bytes, kSmallRecordLimit); !published) {
    return std::unexpected(published.error());
  }
  return kesraGameSHA(bytes);
}

}  // namespace bootstrap::game_ledger
