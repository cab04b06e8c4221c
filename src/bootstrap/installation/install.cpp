#include "bootstrap/installation/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "bootstrap/app_wrapper/app_wrapper.hpp"
#include "bootstrap/bundles/copy.hpp"
#include "bootstrap/installation/installation_record.hpp"
#include "bootstrap/machine/bootstrap_upgrade.hpp"
#include "bootstrap/records/records.hpp"
#include "bootstrap/shared_launchers/detached_receipt.hpp"
#include "bootstrap/shared_launchers/shared_owner_install.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/sync/ordered_work.hpp"
#include "platform/executable_path.hpp"

namespace bootstrap::installation {

using bundles::Bundle;
using bundles::File;
using foundation::fail;
using foundation::failErrno;
using foundation::json::Value;
namespace paths = foundation::paths;

namespace {

constexpr uint64_t kSpaceMargin = 67'108'864;
// Each copy ends with two flushes to stable storage, which mostly wait for the
// disk; the file system commits concurrent flushes together, so many copies in
// flight keep the disk busy where one at a time would leave it idle. (Measured
// on 20,000 files: 64 in flight copy in about two thirds of the time of 16.)
constexpr size_t kCopyWorkers = 64;

Result<std::string> absolute(const std::string& path) {
  if (paths::isAbsolute(path)) return paths::clean(path);
  std::string directory(4096, '\0');
  if (::getcwd(directory.data(), directory.size()) == nullptr) return failErrno("getcwd");
  directory.resize(directory.find('\0'));
  return paths::join(directory, path);
}

// Reads the installation record; nullopt when there is none.
Result<std::optional<Installation>> readInstallation(const std::string& root) {
  Installation record;
  auto read = records::readJSON(paths::join(root, kInstallationRecord), record);
  if (!read) {
    if (read.error().notFound()) return std::nullopt;
    return std::unexpected(read.error());
  }
  return record;
}

bool insideRoot(const std::string& root, const std::string& data) {
  return data == root || root == "/" || data.starts_with(root + "/");
}

Status makeDirectories(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
  if (errno != ENOENT) return failErrno("mkdir " + path);
  if (auto parent = makeDirectories(paths::dir(path)); !parent) return parent;
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return failErrno("mkdir " + path);
}

records::EventFields fields(std::initializer_list<std::pair<const char*, Value>> members) {
  records::EventFields out;
  for (const auto& [name, value] : members) out.emplace(name, value);
  return out;
}

// Places every regular member, several at a time; "progress" follows the
// descriptor order and the first failure in that order is the one returned.
Status copyRegularMembers(const std::string& bundle, const std::string& generation, const Bundle& descriptor,
                          int64_t total) {
  std::vector<const File*> members;
  for (const File& file : descriptor.files) {
    if (!file.isLink()) members.push_back(&file);
  }
  // Destinations (and their directories) are formed one after another, so
  // that no two copies race to create one directory.
  std::vector<std::string> destinations;
  std::optional<foundation::Error> pathFailure;
  for (const File* member : members) {
    auto destination = records::safePath(generation, member->path, true);
    if (!destination) {
      pathFailure = destination.error();
      break;
    }
    destinations.push_back(std::move(*destination));
  }
  int64_t received = 0;
  auto copyOne = [&](size_t i) {
    return bundles::copyVerified(paths::join(bundle, members[i]->path), destinations[i], *members[i]);
  };
  auto placed = [&](size_t i) {
    received += members[i]->size;
    records::emit("progress", fields({{"received", Value::integer(received)}, {"total", Value::integer(total)}}));
  };
  if (auto copied = foundation::sync::orderedWork(destinations.size(), kCopyWorkers, copyOne, placed); !copied) {
    return copied;
  }
  if (pathFailure) return std::unexpected(*pathFailure);
  return {};
}

Result<std::string> readLinkText(const std::string& path) {
  std::string text(4096, '\0');
  ssize_t got = ::readlink(path.c_str(), text.data(), text.size());
  if (got < 0) return failErrno("readlink " + path);
  text.resize(static_cast<size_t>(got));
  return text;
}

Status placeLinkMembers(const std::string& generation, const Bundle& descriptor) {
  for (const File& member : descriptor.files) {
    if (!member.isLink()) continue;
    auto destination = bundles::declaredLinkPath(generation, member.path, true);
    if (!destination) return std::unexpected(destination.error());
    const std::string parent = paths::dir(*destination);
    if (parent != paths::clean(generation) && ::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
      return failErrno("mkdir " + parent);
    }
    struct stat status{};
    if (::lstat(destination->c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
      auto text = readLinkText(*destination);
      if (text && *text == member.link) continue;
    }
    if (auto made = bundles::copyVerified("", *destination, member); !made) return made;
  }
  return {};
}

// The installation's own copy of the bootstrap: placed when missing, upgraded
// when a newer bundle binds the running program.
Status placePrivateBootstrap(const std::string& root, const InstallHost& host, bool lockHeld,
                             const std::optional<Installation>& existing, const Bundle& descriptor) {
  if (host.executablePath.empty()) return fail("cannot find executable path");
  auto running = records::digest(host.executablePath);
  if (!running) return std::unexpected(running.error());
  struct stat status{};
  if (::lstat(host.executablePath.c_str(), &status) != 0) return failErrno("lstat " + host.executablePath);
  auto privateCopy = records::safePath(root, kPrivateBootstrap, false);
  if (!privateCopy) return std::unexpected(privateCopy.error());
  struct stat present{};
  if (::lstat(privateCopy->c_str(), &present) != 0) {
    if (errno != ENOENT) return failErrno("lstat " + *privateCopy);
    return bundles::copyVerified(host.executablePath, *privateCopy, File{"", *running, status.st_size, 0700, ""});
  }
  auto installed = records::digest(*privateCopy);
  if (!installed) return std::unexpected(installed.error());
  if (*installed == *running) return {};
  const Installation record = existing.value_or(Installation{});
  if (lockHeld && !record.machineRoot.empty()) {
    auto owner = machine::currentProtectedMachineOwner(host.executablePath, *running, record);
    if (!owner) return std::unexpected(owner.error());
    if (*owner) return {};
  }
  return machine::upgradeBootstrap(root, host.executablePath, *running, status.st_size, record, descriptor);
}

}  // namespace

InstallHost InstallHost::current() {
  InstallHost host;
  if (auto executable = platform::ownExecutablePath()) host.executablePath = *executable;
  if (auto home = app_wrapper::accountHome()) host.home = *home;
  return host;
}

Status installOwned(const std::string& bundleGiven, const std::string& rootGiven, const std::string& dataGiven,
                    const std::string& expectedDigest, bool shortcutWanted, bool lockHeld, const InstallHost& host) {
  {
    auto first = readInstallation(rootGiven);
    if (!first) return std::unexpected(first.error());
    if (*first && !(*first)->ownerProgramRoot.empty()) {
      return shared_launchers::installSharedOwnerCandidate(rootGiven, dataGiven, expectedDigest, lockHeld);
    }
  }
  auto bundle = absolute(bundleGiven);
  auto root = absolute(rootGiven);
  auto data = absolute(dataGiven);
  for (const auto* path : {&bundle, &root, &data}) {
    if (!*path) return std::unexpected(path->error());
  }

  const std::string descriptorPath = paths::join(*bundle, bundles::kDescriptorName);
  auto generationName = records::digest(descriptorPath);
  if (!generationName) return std::unexpected(generationName.error());
  if (expectedDigest.size() != 64 || expectedDigest != *generationName) {
    return fail("the exact local bundle hash is required");
  }
  Bundle descriptor;
  if (auto read = records::readJSON(descriptorPath, descriptor); !read) return read;
  if (auto verified = bundles::verifyBundle(*bundle, descriptor); !verified) return verified;
  if (insideRoot(*root, *data)) return fail("player data must be outside the installation");

  if (auto made = makeDirectories(*root); !made) return made;
  records::InstallationLock lock;
  if (!lockHeld) {
    auto taken = records::installationLock(*root);
    if (!taken) return std::unexpected(taken.error());
    lock = std::move(*taken);
    // A caller that holds the lock already cleared what earlier runs left.
    if (auto cleared = records::removeRecordTemporaries(*root, kLockedRootRecords); !cleared) return cleared;
  }
  int64_t total = 0;
  for (const File& file : descriptor.files) total += file.size;
  if (auto space = records::checkSpace(*root, static_cast<uint64_t>(total) + kSpaceMargin); !space) return space;

  ::mkdir(paths::join(*root, kGenerationsDirectory).c_str(), 0700);
  auto generation = records::safePath(*root, std::string(kGenerationsDirectory) + "/" + *generationName, true);
  if (!generation) return std::unexpected(generation.error());
  if (::mkdir(generation->c_str(), 0700) != 0 && errno != EEXIST) return failErrno("mkdir " + *generation);

  auto existing = readInstallation(*root);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    const Installation& record = **existing;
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
  const CopyingTransaction copying{*generationName, std::string(kPhaseCopying),
                                   *existing ? (*existing)->active : std::string(), 1};
  if (auto written = records::atomicJSONMode(transactionPath, copying, 0600); !written) return written;

  if (auto copied = copyRegularMembers(*bundle, *generation, descriptor, total); !copied) return copied;
  if (auto linked = placeLinkMembers(*generation, descriptor); !linked) return linked;
  if (auto verified = bundles::verifyBundle(*generation, descriptor); !verified) return verified;
  struct stat descriptorStatus{};
  if (::lstat(descriptorPath.c_str(), &descriptorStatus) != 0) return failErrno("lstat " + descriptorPath);
  if (auto copied = bundles::copyVerified(descriptorPath, paths::join(*generation, bundles::kDescriptorName),
                                          File{"", *generationName, descriptorStatus.st_size, 0600, ""});
      !copied) {
    return copied;
  }
  if (auto placed = placePrivateBootstrap(*root, host, lockHeld, *existing, descriptor); !placed) return placed;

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
  if (shortcutWanted && !hadActive) {
    if (host.home.empty()) return fail("normal account home unavailable");
    if (auto created = app_wrapper::createShortcut(*root, *generation, descriptor, host.home); !created) return created;
  }
  record.shortcut = shortcutWanted ? true : (*existing ? (*existing)->shortcut : false);
  if (auto cleared = shared_launchers::clearDetachedOwnerReceipt(*root, record); !cleared) return cleared;

  if (auto written = records::atomicJSONMode(paths::join(*root, kInstallationRecord), record, 0600); !written) {
    return written;
  }
  const CopiedTransaction copied{*generationName, std::string(kPhaseCopied), 1};
  if (auto written = records::atomicJSONMode(transactionPath, copied, 0600); !written) return written;
  records::emit("installed", fields({{"generation", Value::string(*generationName)},
                                     {"dataPreserved", Value::boolean(true)},
                                     {"qualified", Value::boolean(record.qualified)}}));
  return {};
}

}  // namespace bootstrap::installation
