#include "bootstrap/installation/uninstall.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>
#include <vector>

#include "bootstrap/app_wrapper/app_wrapper.hpp"
#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/installation/installation_record.hpp"
#include "bootstrap/records/records.hpp"
#include "bootstrap/shared_launchers/detached_receipt.hpp"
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
namespace paths = foundation::paths;

namespace {

Result<std::string> absolute(const std::string& path) {
  if (paths::isAbsolute(path)) return paths::clean(path);
  std::string directory(4096, '\0');
  if (::getcwd(directory.data(), directory.size()) == nullptr) return failErrno("getcwd");
  directory.resize(directory.find('\0'));
  return paths::join(directory, path);
}

Result<std::vector<std::string>> listNames(const std::string& directory) {
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return failErrno("opendir " + directory);
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

Result<std::string> readLinkText(const std::string& path) {
  std::string text(4096, '\0');
  ssize_t got = ::readlink(path.c_str(), text.data(), text.size());
  if (got < 0) return failErrno("readlink " + path);
  text.resize(static_cast<size_t>(got));
  return text;
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failErrno("remove " + path);
  return {};
}

// The generation may be removed member by member only when its descriptor is
// exactly the one its name promises and every entry names a place inside it.
bool descriptorTrusted(const std::string& generation, const Bundle& descriptor) {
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

// Removes one entry when it is still exactly what the descriptor declares.
Status removeIfUnchanged(const std::string& generation, const File& file) {
  if (file.isLink()) {
    auto path = bundles::declaredLinkPath(generation, file.path, false);
    if (!path) return {};
    struct stat status{};
    if (::lstat(path->c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return {};
    auto text = readLinkText(*path);
    if (!text || *text != file.link) return {};
    return removeFile(*path);
  }
  auto path = records::safePath(generation, file.path, false);
  if (!path) return {};
  auto sum = records::digest(*path);
  if (!sum || *sum != file.sha256) return {};
  return removeFile(*path);
}

// Every entry that is not a directory, except the descriptor at the top.
Result<size_t> countLeftovers(const std::string& directory, bool top) {
  auto names = listNames(directory);
  if (!names) return std::unexpected(names.error());
  size_t count = 0;
  for (const std::string& name : *names) {
    const std::string path = paths::join(directory, name);
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) return failErrno("lstat " + path);
    if (S_ISDIR(status.st_mode)) {
      auto below = countLeftovers(path, false);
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
  const std::string descriptorPath = paths::join(generation, bundles::kDescriptorName);
  auto sum = records::digest(descriptorPath);
  if (!sum || *sum != name) return 1;
  Bundle descriptor;
  if (!records::readJSON(descriptorPath, descriptor) || !descriptorTrusted(generation, descriptor)) return 1;

  for (auto file = descriptor.files.rbegin(); file != descriptor.files.rend(); ++file) {
    if (auto removed = removeIfUnchanged(generation, *file); !removed) return std::unexpected(removed.error());
  }
  auto leftovers = countLeftovers(generation, true);
  if (!leftovers) return leftovers;
  if (*leftovers > 0) return *leftovers;

  // The descriptor goes last, and only while it is still the one that was checked.
  auto again = records::digest(descriptorPath);
  if (!again || *again != name) return 1;
  if (auto removed = removeFile(descriptorPath); !removed) return std::unexpected(removed.error());
  records::removeEmptyDirs(generation);
  struct stat status{};
  if (::lstat(generation.c_str(), &status) == 0) return 1;
  if (errno != ENOENT) return failErrno("lstat " + generation);
  return 0;
}

Status uninstallClosed(const std::string& directory, const std::string& home) {
  auto root = absolute(directory);
  if (!root) return std::unexpected(root.error());
  // 1. No record: an earlier uninstall got as far as its receipt.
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
  // 3. Nothing is removed before the receipt can be made.
  auto receipt = shared_launchers::prepareDetachedOwnerReceipt(*root, record);
  if (!receipt) return std::unexpected(receipt.error());

  // 4, 5. Each generation, file by file.
  auto generations = records::safePath(*root, kGenerationsDirectory, false);
  if (!generations) return std::unexpected(generations.error());
  std::vector<std::string> names;
  if (auto listed = listNames(*generations); listed) {
    names = std::move(*listed);
  } else if (!listed.error().notFound() || record.ownerProgramRoot.empty()) {
    return std::unexpected(listed.error());
  }
  size_t retained = 0;
  for (const std::string& name : names) {
    const std::string entry = paths::join(*generations, name);
    struct stat status{};
    if (::lstat(entry.c_str(), &status) != 0) return failErrno("lstat " + entry);
    if (!S_ISDIR(status.st_mode) || !foundation::patterns::isDigest(name)) {
      ++retained;
      continue;
    }
    auto path = records::safePath(*root, std::string(kGenerationsDirectory) + "/" + name, false);
    if (!path) return std::unexpected(path.error());
    auto kept = removeOwnedUninstallGeneration(*path, name);
    if (!kept) return std::unexpected(kept.error());
    retained += *kept;
  }
  // 6. Anything kept keeps the record, the wrapper and the receipt unwritten.
  if (retained > 0) {
    records::emit("uninstall-incomplete", uninstallFields(retained));
    return fail(std::string(kUninstallIncomplete));
  }
  // 7 to 10.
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
  auto root = absolute(directory);
  if (!root) return std::unexpected(root.error());
  auto lock = records::installationLock(*root);
  if (!lock) return std::unexpected(lock.error());
  if (auto recovered = supervision::recoverInstalledOwner(*root, timings); !recovered) return recovered;
  return uninstallClosed(*root, home);
}

}  // namespace bootstrap::installation
