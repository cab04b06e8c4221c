#include "bootstrap/installation/installation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>
#include <vector>

#include "bootstrap/app_wrapper/app_wrapper.hpp"
#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/installation_record/installation_record.hpp"
#include "bootstrap/records/records.hpp"
#include "bootstrap/shared_launchers/shared_launchers.hpp"
#include "foundation/faults/fault_point.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/patterns/patterns.hpp"
#include "foundation/unicode/lower.hpp"

namespace bootstrap::installation {

using bundles::Bundle;
using bundles::File;
using foundation::fail;
using foundation::failErrno;
using foundation::json::Value;
namespace files = foundation::files;
namespace paths = foundation::paths;

namespace {

// The generation may be removed member by member only when its descriptor is
// exactly the one its name promises and every entry names a place inside it.
bool descriptorTrusted(files::FolderTree& generation, const Bundle& descriptor) {
  if (descriptor.schema != 1 || descriptor.target != "darwin-amd64" || descriptor.files.empty() ||
      descriptor.files.size() > bundles::kMaxBundleFiles ||
      !bundles::verifyApplicationIdentity(descriptor.identity, descriptor.target)) {
    return false;
  }
  std::unordered_set<std::string> lowered;
  for (const File& file : descriptor.files) {
    const std::string lower = foundation::unicode::toLower(file.path);
    if (lower == bundles::kDescriptorName || !lowered.insert(lower).second) return false;
    if (file.isLink()) {
      if (!bundles::declaredLinkPath(generation, file.path, false)) return false;
    } else if (!records::safePath(generation, file.path, false) || !foundation::patterns::isDigest(file.sha256) ||
               file.size < 0) {
      return false;
    }
  }
  return true;
}

// Removes the entry while it is still the file that was examined; one that is
// gone or has changed meanwhile is not ours to remove.
Status removeExamined(const files::Entry& entry, const files::FileId& examined) {
  auto removed = entry.folder.removeFileIfSame(entry.name, examined);
  if (!removed && !removed.error().notFound() && !removed.error().is(files::kChanged)) return removed;
  return {};
}

// Removes one entry when it is still exactly what the descriptor declares.
Status removeIfUnchanged(files::FolderTree& generation, const File& file) {
  if (file.isLink()) {
    if (!bundles::declaredLinkPath(generation, file.path, false)) return {};
    auto entry = generation.entry(file.path);
    if (!entry) return {};
    auto status = entry->folder.status(entry->name);
    if (!status || !S_ISLNK(status->st_mode)) return {};
    auto text = entry->folder.readLink(entry->name);
    if (!text || *text != file.link) return {};
    return removeExamined(*entry, files::FileId::of(*status));
  }
  auto entry = records::safeEntry(generation, file.path, false);
  if (!entry) return {};
  auto opened = entry->folder.openForReading(entry->name);
  if (!opened) return {};
  auto sum = records::digest(*opened);
  if (!sum || *sum != file.sha256) return {};
  return removeExamined(*entry, files::FileId::of(opened->status));
}

// Every entry that is not a folder, except the descriptor at the top.
Result<size_t> countLeftovers(const files::Folder& folder, bool top) {
  auto names = folder.list();
  if (!names) return std::unexpected(names.error());
  size_t count = 0;
  for (const std::string& name : *names) {
    auto status = folder.status(name);
    if (!status) return std::unexpected(status.error());
    if (S_ISDIR(status->st_mode)) {
      auto inner = folder.walk(name);
      if (!inner) return std::unexpected(inner.error());
      auto below = countLeftovers(*inner, false);
      if (!below) return below;
      count += *below;
    } else if (!(top && name == bundles::kDescriptorName)) {
      ++count;
    }
  }
  return count;
}

records::EventFields uninstallFields(size_t retained) {
  return {{"dataPreserved", Value::boolean(true)},
          {"unknownOrModifiedFilesPreserved", Value::integer(static_cast<int64_t>(retained))}};
}

}  // namespace

Result<size_t> removeOwnedUninstallGeneration(const std::string& generation, const std::string& name) {
  auto folder = files::Folder::openExact(generation);
  if (!folder) return 1;
  files::FolderTree tree(*folder);
  auto sum = records::digest(*folder, bundles::kDescriptorName);
  if (!sum || *sum != name) return 1;
  Bundle descriptor;
  if (!records::readJSON(*folder, bundles::kDescriptorName, descriptor) || !descriptorTrusted(tree, descriptor)) {
    return 1;
  }

  for (auto file = descriptor.files.rbegin(); file != descriptor.files.rend(); ++file) {
    if (auto removed = removeIfUnchanged(tree, *file); !removed) return std::unexpected(removed.error());
  }
  auto leftovers = countLeftovers(*folder, true);
  if (!leftovers) return leftovers;
  if (*leftovers > 0) return *leftovers;

  // The descriptor goes last, and only while it is still the one that was checked.
  auto again = records::digest(*folder, bundles::kDescriptorName);
  if (!again || *again != name) return 1;
  if (auto removed = folder->removeFile(bundles::kDescriptorName); !removed && !removed.error().notFound()) {
    return std::unexpected(removed.error());
  }
  records::removeEmptyDirs(generation);
  struct stat status{};
  if (::lstat(generation.c_str(), &status) == 0) return 1;
  if (errno != ENOENT) return failErrno("lstat " + generation);
  return 0;
}

Status uninstallClosed(const std::string& directory, const std::string& home) {
  auto root = files::absolute(directory);
  if (!root) return std::unexpected(root.error());
  // No record: an earlier uninstall got as far as its receipt.
  Installation record;
  auto bytes = records::readRecordBytes(paths::join(*root, kInstallationRecord));
  if (!bytes) {
    if (!bytes.error().notFound()) return std::unexpected(bytes.error());
    auto evidence = shared_launchers::readDetachedOwnerReceipt(*root);
    if (!evidence) return std::unexpected(evidence.error());
    return shared_launchers::finishDetachedOwnerMetadata(*root, evidence->receipt);
  }
  // A record that does not decode is the read's own error; a decoded record
  // for another schema or target is not an installation this program removes.
  if (auto decoded = foundation::json::decode(*bytes, record); !decoded) return decoded;
  if (record.schema != 1 || record.target != "darwin-amd64") return fail("invalid installation");
  // Nothing is removed before the receipt can be made.
  auto receipt = shared_launchers::prepareDetachedOwnerReceipt(*root, record);
  if (!receipt) return std::unexpected(receipt.error());

  // Each generation, file by file: only what its descriptor declares and is
  // unchanged goes; everything else is kept and counted.
  auto rootFolder = records::safeRoot(*root);
  if (!rootFolder) return std::unexpected(rootFolder.error());
  files::FolderTree rootTree(*rootFolder);
  if (auto checked = records::safePath(rootTree, kGenerationsDirectory, false); !checked) {
    return std::unexpected(checked.error());
  }
  auto generations = rootTree.folder(kGenerationsDirectory);
  auto listed = generations ? generations->list() : Result<std::vector<std::string>>(std::unexpected(generations.error()));
  std::vector<std::string> names;
  if (listed) {
    names = std::move(*listed);
  } else if (!listed.error().notFound() || record.ownerProgramRoot.empty()) {
    return std::unexpected(listed.error());
  }
  size_t retained = 0;
  for (const std::string& name : names) {
    auto status = generations->status(name);
    if (!status) return std::unexpected(status.error());
    if (!S_ISDIR(status->st_mode) || !foundation::patterns::isDigest(name)) {
      ++retained;
      continue;
    }
    const std::string relative = std::string(kGenerationsDirectory) + "/" + name;
    if (auto checked = records::safePath(rootTree, relative, false); !checked) return std::unexpected(checked.error());
    auto kept = removeOwnedUninstallGeneration(generations->pathOf(name), name);
    if (!kept) return std::unexpected(kept.error());
    retained += *kept;
  }
  // Anything kept keeps the record and the wrapper, and the receipt unwritten.
  if (retained > 0) {
    records::emit("uninstall-incomplete", uninstallFields(retained));
    return fail(std::string(kUninstallIncomplete));
  }
  // Remove the wrapper, write the receipt, then remove the records it names.
  if (auto removed = app_wrapper::removeShortcut(*root, home); !removed) return removed;
  if (auto written = records::atomicJSONMode(paths::join(*root, shared_launchers::kDetachedReceipt), *receipt, 0600);
      !written) {
    return written;
  }
  foundation::faults::reach("uninstall-receipt-written");
  if (auto finished = shared_launchers::finishDetachedOwnerMetadata(*root, *receipt); !finished) return finished;
  foundation::faults::reach("uninstall-records-removed");
  records::emit("uninstalled", uninstallFields(0));
  return {};
}

Status uninstall(const std::string& directory, const std::string& home, supervision::GroupTimings timings) {
  auto root = files::absolute(directory);
  if (!root) return std::unexpected(root.error());
  auto lock = records::installationLock(*root);
  if (!lock) return std::unexpected(lock.error());
  if (auto recovered = supervision::recoverInstalledOwner(*root, timings); !recovered) return recovered;
  return uninstallClosed(*root, home);
}

}  // namespace bootstrap::installation
