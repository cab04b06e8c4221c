/*
 * Installs one bundle, named by the digest of its descriptor, into a per-user root. installOwned
 * hands a root whose record names an owner program root to the shared-launcher code. Otherwise it
 * verifies the bundle while keeping its folders open and, unless the caller holds it, takes the
 * root's lock. It then fills generations/<digest> through copyRegularMembers and placeLinkMembers
 * and checks that copy again. A Copying transaction is written before any file is copied and a
 * Copied one only after the installation record, so a run that stops partway leaves Copying behind
 * and a rerun with the same bundle goes back into the same folder.
 */
#include "bootstrap/installation/installation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "bootstrap/app_wrapper/app_wrapper.hpp"
#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/installation_record/installation_record.hpp"
#include "bootstrap/machine/machine.hpp"
#include "bootstrap/records/records.hpp"
#include "bootstrap/shared_launchers/shared_launchers.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/sync/ordered_work.hpp"
#include "platform/executable_path.hpp"

namespace bootstrap::installation {

using bundles::Bundle;
using bundles::File;
using foundation::fail;
using foundation::failErrno;
using foundation::json::Value;
namespace files = foundation::files;
namespace paths = foundation::paths;

namespace {

// Free space must cover the sum of every declared member size plus this margin; members totalling
// 100 bytes need 67,108,964 bytes free.
constexpr uint64_t kSpaceMargin = 67'108'864;
// Each copy ends with two flushes to stable storage, which mostly wait for the
// disk; the file system commits concurrent flushes together, so many copies in
// flight keep the disk busy where one at a time would leave it idle. (Measured
// on 20,000 files: 64 in flight copy in about two thirds of the time of 16.)
constexpr size_t kCopyWorkers = 64;

// Reads the installation record; nullopt when there is none.
Result<std::optional<Installation>> readInstallation(const std::string& root) {
  // Only a missing record gives nullopt; any other error from records::readJSON is returned to the
  // caller.
  Installation record;
  auto read = records::readJSON(paths::join(root, kInstallationRecord), record);
  if (!read) {
    if (read.error().notFound()) return std::nullopt;
    return std::unexpected(read.error());
  }
  return record;
}

// A purely textual test on absolute paths: root "/a/b" holds "/a/b" and "/a/b/c" but not "/a/bc",
// and root "/" holds every path.
bool insideRoot(const std::string& root, const std::string& data) {
  return data == root || root == "/" || data.starts_with(root + "/");
}

// Builds the named members of one event for records::emit, in the order given.
records::EventFields fields(std::initializer_list<std::pair<const char*, Value>> members) {
  records::EventFields out;
  for (const auto& [name, value] : members) out.emplace(name, value);
  return out;
}

// Places every regular member, several at a time; "progress" follows the
// descriptor order and the first failure in that order is the one returned.
// Both trees keep their folders open, so each folder is walked once.
Status copyRegularMembers(files::FolderTree& bundle, files::FolderTree& generation, const Bundle& descriptor,
                          int64_t total) {
  // Links are left to placeLinkMembers; only these pointers index destinations and the copy
  // callbacks.
  std::vector<const File*> members;
  for (const File& file : descriptor.files) {
    if (!file.isLink()) members.push_back(&file);
  }
  // Destinations (and their folders) are formed one after another, so that
  // no two copies race to create one folder.
  std::vector<files::Entry> destinations;
  // A bad path ends the loop, yet the members before it are still copied; its error is returned
  // only when those copies succeed, so the first failure in descriptor order is the one reported.
  std::optional<foundation::Error> pathFailure;
  for (const File* member : members) {
    auto destination = records::safeEntry(generation, member->path, true);
    if (!destination) {
      pathFailure = destination.error();
      break;
    }
    destinations.push_back(std::move(*destination));
  }
  // Members of sizes 10 and 20 report received 10, then 30. The total counts every member, links
  // too, so the last report can fall short of it.
  int64_t received = 0;
  auto copyOne = [&](size_t i) -> Status {
    // The bundle was verified with the same rules; its folders are open already.
    auto source = bundle.entry(members[i]->path);
    if (!source) return std::unexpected(source.error());
    // The folder flush is skipped here and done once per folder by flushDestinationFolders.
    return bundles::copyVerified(*source, destinations[i], *members[i], {.flushFolder = false});
  };
  auto placed = [&](size_t i) {
    received += members[i]->size;
    records::emit("progress", fields({{"received", Value::integer(received)}, {"total", Value::integer(total)}}));
  };
  // Runs over destinations.size() rather than members.size(), so a path failure limits the work to
  // the members before it.
  if (auto copied = foundation::sync::orderedWork(destinations.size(), kCopyWorkers, copyOne, placed); !copied) {
    return copied;
  }
  if (pathFailure) return std::unexpected(*pathFailure);
  // Each folder's new names reach stable storage once, not once per member.
  return bundles::flushDestinationFolders(destinations);
}

// Runs after the regular copies. A link that already holds exactly its declared text is left
// alone, so a rerun changes nothing; any other state is passed to copyVerified with the entry as
// both source and destination.
Status placeLinkMembers(files::FolderTree& generation, const Bundle& descriptor) {
  for (const File& member : descriptor.files) {
    if (!member.isLink()) continue;
    // Only a failure matters here; the returned path itself is not used.
    auto destination = bundles::declaredLinkPath(generation, member.path, true);
    if (!destination) return std::unexpected(destination.error());
    auto entry = generation.entry(member.path, {.create = true, .mode = 0700});
    if (!entry) return std::unexpected(entry.error());
    auto status = entry->folder.status(entry->name);
    // A status error, a regular file, or a link with different text all fall through to
    // copyVerified.
    if (status && S_ISLNK(status->st_mode)) {
      auto text = entry->folder.readLink(entry->name);
      if (text && *text == member.link) continue;
    }
    if (auto made = bundles::copyVerified(*entry, *entry, member); !made) return made;
  }
  return {};
}

// The installation's own copy of the bootstrap: placed when missing, upgraded
// when a newer bundle binds the running program.
Status placePrivateBootstrap(const std::string& root, files::FolderTree& rootTree, const InstallHost& host,
                             bool lockHeld, const std::optional<Installation>& existing, const Bundle& descriptor) {
  // Both the digest and the lstat size of the running program are used as the declaration the copy
  // is checked against.
  if (host.executablePath.empty()) return fail("cannot find executable path");
  auto running = records::digest(host.executablePath);
  if (!running) return std::unexpected(running.error());
  struct stat status{};
  if (::lstat(host.executablePath.c_str(), &status) != 0) return failErrno("lstat " + host.executablePath);
  auto privateCopy = records::safeEntry(rootTree, kPrivateBootstrap, false);
  if (!privateCopy) return std::unexpected(privateCopy.error());
  auto present = privateCopy->folder.status(privateCopy->name);
  // With no private copy yet, the running program is copied in with mode 0700 and no upgrade check
  // is made.
  if (!present) {
    if (!present.error().notFound()) return std::unexpected(present.error());
    auto executable = files::entryAt(host.executablePath);
    if (!executable) return std::unexpected(executable.error());
    return bundles::copyVerified(*executable, *privateCopy, File{"", *running, status.st_size, 0700, ""});
  }
  auto installed = records::digest(privateCopy->folder, privateCopy->name);
  if (!installed) return std::unexpected(installed.error());
  // Equal digests mean the private copy already is this program.
  if (*installed == *running) return {};
  // Without a record, machineRoot is empty, so the owner check below is skipped and the upgrade
  // runs.
  const Installation record = existing.value_or(Installation{});
  if (lockHeld && !record.machineRoot.empty()) {
    // Only a yes skips the upgrade: any other program, whatever the reason it
    // is not the baseline's verified owner, must be bound by the new bundle.
    auto owner = machine::currentProtectedMachineOwner(host.machine, host.executablePath, *running, record);
    // An error or a false answer both lead to upgradeBootstrap.
    if (owner && *owner) return {};
  }
  return machine::upgradeBootstrap(root, host.executablePath, *running, status.st_size, record, descriptor);
}

}  // namespace

// Each failed lookup leaves its member empty instead of failing; installOwned rejects the empty
// ones only where it needs them.
InstallHost InstallHost::current() {
  InstallHost host;
  if (auto executable = platform::ownExecutablePath()) host.executablePath = *executable;
  if (auto home = app_wrapper::accountHome()) host.home = *home;
  host.machine = machine::MachineLocations::compiledIn();
  return host;
}

Status installOwned(const InstallRequest& request, const InstallHost& host) {
  const std::string& rootGiven = request.root;
  const std::string& dataGiven = request.data;
  const std::string& expectedDigest = request.expectedManifest;
  const bool lockHeld = request.lockHeld;
  const bool shortcutWanted = request.shortcut;
  {
    // This first read happens before any path is made absolute and before the lock is taken. A
    // record with an owner program root hands the given paths, the digest and lockHeld to
    // installSharedOwnerCandidate; the bundle path and the shortcut wish are not passed.
    auto first = readInstallation(rootGiven);
    if (!first) return std::unexpected(first.error());
    if (*first && !(*first)->ownerProgramRoot.empty()) {
      return shared_launchers::installSharedOwnerCandidate(rootGiven, dataGiven, expectedDigest, lockHeld);
    }
  }
  auto bundle = files::absolute(request.bundle);
  auto root = files::absolute(rootGiven);
  auto data = files::absolute(dataGiven);
  // The first path that cannot be made absolute is reported, in the order bundle, root, data.
  for (const auto* path : {&bundle, &root, &data}) {
    if (!*path) return std::unexpected(path->error());
  }

  const std::string descriptorPath = paths::join(*bundle, bundles::kDescriptorName);
  auto generationName = records::digest(descriptorPath);
  if (!generationName) return std::unexpected(generationName.error());
  // The generation folder is named by this digest, so only a bundle whose descriptor hashes to
  // exactly the given 64-character value can be installed, and a rerun with it reaches the same
  // folder.
  if (expectedDigest.size() != 64 || expectedDigest != *generationName) {
    return fail("the exact local bundle hash is required");
  }
  Bundle descriptor;
  if (auto read = records::readJSON(descriptorPath, descriptor); !read) return read;
  // The bundle's folders stay open from the verification to the copy.
  auto bundleRoot = records::safeRoot(*bundle);
  // When the bundle folder cannot be opened, the path-based verification runs first, so a
  // descriptor problem is reported in place of the open error.
  if (!bundleRoot) {
    // The descriptor's own checks come before the first look at the folder.
    if (auto verified = bundles::verifyBundle(*bundle, descriptor); !verified) return verified;
    return std::unexpected(bundleRoot.error());
  }
  files::FolderTree bundleTree(*bundleRoot);
  if (auto verified = bundles::verifyBundle(bundleTree, descriptor); !verified) return verified;
  // Checked after verification but before anything is created under the root.
  if (insideRoot(*root, *data)) return fail("player data must be outside the installation");

  // The root must exist before its lock can be taken inside it.
  if (auto made = files::makeFolders(*root, 0700); !made) return made;
  records::InstallationLock lock;
  // A lock taken here is kept in `lock` until the function returns.
  if (!lockHeld) {
    auto taken = records::installationLock(*root);
    if (!taken) return std::unexpected(taken.error());
    lock = std::move(*taken);
    // A caller that holds the lock already cleared what earlier runs left.
    if (auto cleared = records::removeRecordTemporaries(*root, kLockedRootRecords); !cleared) return cleared;
  }
  int64_t total = 0;
  for (const File& file : descriptor.files) total += file.size;
  // Overflow of the int64 total is not guarded; a negative declared size would lower it.
  if (auto space = records::checkSpace(*root, static_cast<uint64_t>(total) + kSpaceMargin); !space) return space;

  auto rootFolder = records::safeRoot(*root);
  if (!rootFolder) return std::unexpected(rootFolder.error());
  (void)rootFolder->makeFolder(kGenerationsDirectory, 0700);
  files::FolderTree rootTree(*rootFolder);
  const std::string generationPath = std::string(kGenerationsDirectory) + "/" + *generationName;
  auto generationEntry = records::safeEntry(rootTree, generationPath, true);
  if (!generationEntry) return std::unexpected(generationEntry.error());
  // EEXIST is accepted so a rerun continues in the folder an earlier run made.
  if (auto made = generationEntry->folder.makeFolder(generationEntry->name, 0700);
      !made && made.error().systemNumber() != EEXIST) {
    return made;
  }
  auto generationFolder = rootTree.folder(generationPath);
  if (!generationFolder) return std::unexpected(generationFolder.error());
  files::FolderTree generationTree(*generationFolder);
  const std::string generation = generationFolder->path();

  // Read again now that the lock is held, because the first read happened before it was taken.
  auto existing = readInstallation(*root);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    const Installation& record = **existing;
    // An existing root accepts only schema 1, the same target and the same absolute data folder.
    if (record.schema != 1 || record.target != descriptor.target || record.data != *data) {
      return fail("installation binding differs");
    }
    if (auto preserved = bundles::preserveApplicationIdentity(record.identity, descriptor.identity, descriptor.target);
        !preserved) {
      return preserved;
    }
  }

  records::emit("installing", fields({{"target", Value::string(descriptor.target)}, {"total", Value::integer(total)}}));
  const std::string transactionPath = paths::join(*root, kTransactionRecord);
  // Records the generation being copied and the active one (empty when none) before the first file
  // is placed.
  const CopyingTransaction copying{*generationName, std::string(kPhaseCopying),
                                   *existing ? (*existing)->active : std::string(), 1};
  if (auto written = records::atomicJSONMode(transactionPath, copying, 0600); !written) return written;

  if (auto copied = copyRegularMembers(bundleTree, generationTree, descriptor, total); !copied) return copied;
  if (auto linked = placeLinkMembers(generationTree, descriptor); !linked) return linked;
  // The finished generation is verified as a whole before its descriptor is copied in.
  if (auto verified = bundles::verifyBundle(generationTree, descriptor); !verified) return verified;
  auto descriptorStatus = bundleTree.root().status(bundles::kDescriptorName);
  if (!descriptorStatus) return std::unexpected(descriptorStatus.error());
  const files::Entry descriptorSource{bundleTree.root(), std::string(bundles::kDescriptorName)};
  const files::Entry descriptorCopy{*generationFolder, std::string(bundles::kDescriptorName)};
  // The descriptor is copied last and checked against its own digest, with its current size and
  // mode 0600.
  if (auto copied = bundles::copyVerified(descriptorSource, descriptorCopy,
                                          File{"", *generationName, descriptorStatus->st_size, 0600, ""});
      !copied) {
    return copied;
  }
  if (auto placed = placePrivateBootstrap(*root, rootTree, host, lockHeld, *existing, descriptor); !placed) {
    return placed;
  }

  // With an active generation, the record is kept and the new one is staged as pending only when
  // it differs; reinstalling the active generation leaves active and pending as they were.
  const bool hadActive = *existing && !(*existing)->active.empty();
  Installation record;
  if (hadActive) {
    record = **existing;
    if (record.active != *generationName) {
      record.pending = *generationName;
      record.pendingIdentity = descriptor.identity;
    }
  } else {
    record.schema = 1;
    record.target = descriptor.target;
    record.identity = descriptor.identity;
    record.active = *generationName;
    record.previous = *existing ? (*existing)->active : std::string();
    record.data = *data;
  }
  // A shortcut is made only when this run makes the first active generation, and that needs a
  // known home.
  if (shortcutWanted && !hadActive) {
    if (host.home.empty()) return fail("normal account home unavailable");
    if (auto created = app_wrapper::createShortcut(*root, generation, descriptor, host.home); !created) return created;
  }
  // Without a request, an existing record's choice is kept; a first installation without one gets
  // false.
  record.shortcut = shortcutWanted ? true : (*existing ? (*existing)->shortcut : false);
  if (auto cleared = shared_launchers::clearDetachedOwnerReceipt(*root, record); !cleared) return cleared;

  // The record is written before the Copied phase, so a stop between the two leaves Copying and
  // the next run repeats the copy.
  if (auto written = records::atomicJSONMode(paths::join(*root, kInstallationRecord), record, 0600); !written) {
    return written;
  }
  const CopiedTransaction copied{*generationName, std::string(kPhaseCopied), 1};
  if (auto written = records::atomicJSONMode(transactionPath, copied, 0600); !written) return written;
  // dataPreserved is reported as true on every success; qualified comes from the record just
  // written.
  records::emit("installed", fields({{"generation", Value::string(*generationName)},
                                     {"dataPreserved", Value::boolean(true)},
                                     {"qualified", Value::boolean(record.qualified)}}));
  return {};
}

}  // namespace bootstrap::installation
