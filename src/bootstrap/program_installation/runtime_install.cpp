// Installing one admitted runtime generation from an account's source folder
// into "library-generations/runtime-<hash>" of the Systems program folder.

#include <map>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/program_installation/program_installation.hpp"
#include "bootstrap/records/records.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/faults/fault_point.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/sync/ordered_work.hpp"

namespace bootstrap::program_installation {

namespace files = foundation::files;
namespace paths = foundation::paths;
using foundation::Error;
using foundation::fail;
using signed_programs::ProgramMember;

namespace {

// Room kept free beyond the members still to copy.
constexpr uint64_t kSpareBytes = 67'108'864;
// Copies in flight: each mostly waits for its flushes, so many at once keep
// the disk busy (as for an installation of an application generation).
constexpr size_t kCopyWorkers = 64;

bundles::File copiedMember(const ProgramMember& member) {
  return {member.path, member.sha256, member.size, member.executable ? 0755u : 0644u, ""};
}

// The space the members not yet in place still need.
Result<uint64_t> neededBytes(const files::Folder& generation, const std::vector<ProgramMember>& members) {
  files::FolderTree tree(generation);
  uint64_t needed = kSpareBytes;
  for (const ProgramMember& member : members) {
    auto entry = tree.entry(member.path);
    if (!entry) {
      if (entry.error().notFound()) {
        needed += static_cast<uint64_t>(member.size);
        continue;
      }
      return std::unexpected(entry.error());
    }
    auto status = entry->folder.status(entry->name);
    if (!status) {
      if (!status.error().notFound()) return std::unexpected(status.error());
      needed += static_cast<uint64_t>(member.size);
    } else if (!S_ISREG(status->st_mode)) {
      return fail("nonregular runtime destination preserved");
    }
  }
  return needed;
}

// Copies every member in manifest order, several at a time; the first
// failure in manifest order is the one returned.
Status copyMembers(const files::Folder& source, const files::Folder& generation,
                   const std::vector<ProgramMember>& members) {
  // Destination folders are made one after another before any copy starts,
  // so that no two copies race to make one folder.
  std::map<std::string, files::Folder, std::less<>> folders;
  folders.emplace("", generation);
  std::vector<files::Entry> destinations;
  destinations.reserve(members.size());
  for (const ProgramMember& member : members) {
    const std::string parent = paths::dir(member.path) == "." ? std::string() : paths::dir(member.path);
    auto found = folders.find(parent);
    if (found == folders.end()) {
      auto made = signed_programs::programMkdir(generation.path(), parent);
      if (!made) return std::unexpected(made.error());
      found = folders.emplace(parent, std::move(*made)).first;
    }
    destinations.push_back({found->second, paths::base(member.path)});
  }
  // Source folders are walked without following a link and kept open.
  files::FolderTree sources(source);
  auto copyOne = [&](size_t i) -> Status {
    const ProgramMember& member = members[i];
    auto from = sources.entry(member.path);
    if (!from) return std::unexpected(from.error());
    const files::Entry& to = destinations[i];
    if (auto copied = bundles::copyVerified(*from, to, copiedMember(member), {.privatePartial = true}); !copied) {
      return copied;
    }
    auto placed = to.folder.status(to.name);
    if (!placed) return std::unexpected(placed.error());
    if (placed->st_size != member.size) return fail("copied program size differs");
    return {};
  };
  auto copied = [](size_t i) {
    foundation::faults::reach(("program-runtime-member-" + std::to_string(i + 1)).c_str());
  };
  return foundation::sync::orderedWork(members.size(), kCopyWorkers, copyOne, copied);
}

}  // namespace

Result<files::Folder> installProgramRuntime(const signed_programs::ProgramEnvelope& envelope,
                                            const std::string& sourceDirectory, const std::string& hash,
                                            const signed_programs::ProgramManifest& manifest,
                                            const files::Folder& systems,
                                            const signed_programs::Ed25519PublicKey& key) {
  auto record = signed_programs::programRuntimeSourceRecord(envelope, sourceDirectory, hash, manifest, key);
  if (!record) return std::unexpected(record.error());
  auto generation = signed_programs::programMkdir(
      systems.path(), std::string(kLibraryGenerationsName) + "/" + std::string(signed_programs::kRuntimeGenerationPrefix) +
                   record->generation);
  if (!generation) return std::unexpected(generation.error());
  // Only the manifest's members, their partial copies and the source record
  // may be there already: an interrupted run is continued, nothing else.
  if (auto exact = signed_programs::programExactMembers(generation->path(), manifest.files, true); !exact) {
    return std::unexpected(exact.error());
  }
  auto needed = neededBytes(*generation, manifest.files);
  if (!needed) return std::unexpected(needed.error());
  if (auto space = records::checkSpace(generation->path(), *needed); !space) return std::unexpected(space.error());

  auto source = signed_programs::programFolder(sourceDirectory);
  if (!source) return std::unexpected(source.error());
  if (auto copied = copyMembers(*source, *generation, manifest.files); !copied) return std::unexpected(copied.error());

  // The source record goes in last, and only as the bytes admitted above.
  const std::string recordName(signed_programs::kSourceRecordName);
  auto again = signed_programs::programRead(paths::join(sourceDirectory, recordName),
                                            signed_programs::kMaxSourceRecordBytes);
  if (!again) return std::unexpected(again.error());
  if (*again != record->bytes) return fail("program source record differs");
  const bundles::File recordMember{recordName, foundation::crypto::sha256Hex(record->bytes),
                                   static_cast<int64_t>(record->bytes.size()), 0644, ""};
  if (auto copied = bundles::copyVerified({*source, recordName}, {*generation, recordName}, recordMember,
                                          {.privatePartial = true});
      !copied) {
    return std::unexpected(copied.error());
  }
  if (auto exact = signed_programs::programExactMembers(generation->path(), manifest.files, false); !exact) {
    return std::unexpected(exact.error());
  }
  return std::move(*generation);
}

}  // namespace bootstrap::program_installation
