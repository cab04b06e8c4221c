/*
 * Removes retired generations from an installation's generations folder once the installation
 * record and any copied transaction no longer name them, and only after proving each one still
 * holds exactly what its descriptor lists. collectAccountInstalledGenerations first requires a
 * ready darwin-amd64 record on disk with no shared owner root. It then decides for each entry
 * whether to keep it (protected, not a digest-named folder, or holding the running executable) or
 * to retire it. It ends by writing a retention record of removed names and the reasons others were
 * kept. Retirement checks the descriptor's digest against the folder name, builds an Inventory,
 * walks the tree without removing anything and proves the regular members' contents in parallel.
 * It then removes what was walked, deepest first, each entry only while unchanged.
 */
#include "bootstrap/retention/retention.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <unordered_set>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/records/records.hpp"
#include "bootstrap/shared_launchers/shared_launchers.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/patterns/patterns.hpp"
#include "foundation/sync/ordered_work.hpp"
#include "foundation/unicode/lower.hpp"
#include "platform/executable_path.hpp"

namespace bootstrap::retention {

using bundles::Bundle;
using bundles::File;
using foundation::Error;
using foundation::fail;
using foundation::failErrno;
using installation::Installation;
namespace files = foundation::files;
namespace paths = foundation::paths;
namespace patterns = foundation::patterns;

namespace {

// Reasons recorded against a generation's name in the retention record's kept map.
constexpr std::string_view kUnknownOwnership = "unknown generation ownership";
constexpr std::string_view kRunningExecutable = "running native executable";
constexpr std::string_view kModifiedMember = "modified member kept";

std::string resolvedPath(const std::string& path) {
  char buffer[PATH_MAX];
  // On failure the path is returned as given, so comparisons fall back to the written form.
  if (::realpath(path.c_str(), buffer) == nullptr) return path;
  return buffer;
}

// "Contents/Resources/<known locale>.lproj": the platform may create it empty
// for a language the application declares.
bool localeFolder(std::string_view relative) {
  constexpr std::string_view kResources = "Contents/Resources/";
  constexpr std::string_view kSuffix = ".lproj";
  if (!relative.starts_with(kResources) || !relative.ends_with(kSuffix)) return false;
  // "Contents/Resources/en.lproj" gives "en" for knownLocale; "Contents/Resources/a/b.lproj" is
  // refused because its name holds a '/'.
  std::string_view name = relative.substr(kResources.size(), relative.size() - kResources.size() - kSuffix.size());
  return name.find('/') == std::string_view::npos && bundles::knownLocale(name);
}

// What a retired generation may hold: its members (by exact path) and the
// folders above them.
struct Inventory {
  // Points into the descriptor's file list, which must outlive the inventory.
  std::map<std::string, const File*> members;
  // Every proper prefix of each member path: "a/b/c" adds "a" and "a/b".
  std::set<std::string> folders;
};

Result<Inventory> checkInventory(files::FolderTree& tree, const Bundle& descriptor) {
  const std::string& folder = tree.root().path();
  Inventory inventory;
  std::unordered_set<std::string> lowered;
  for (const File& member : descriptor.files) {
    const std::string lower = foundation::unicode::toLower(member.path);
    // Paths are compared in lower case, so two members differing only in case, or a member named
    // like the descriptor, make the whole inventory ambiguous.
    if (lower == bundles::kDescriptorName || !lowered.insert(lower).second) return fail("ambiguous retired inventory");
  }
  for (const File& member : descriptor.files) {
    auto safe = records::safePath(tree, member.path, false);
    // Only a link member may fail safePath, since checkLast refuses a link as the last element;
    // for those, declaredLinkPath checks the path instead.
    if (!safe && !member.isLink()) return std::unexpected(safe.error());
    if (member.isLink()) {
      if (!safe) {
        if (auto declared = bundles::declaredLinkPath(tree, member.path, false); !declared) {
          return std::unexpected(declared.error());
        }
      }
      // A link may only point at something inside the generation.
      const std::string resolved = paths::clean(paths::join(paths::dir(paths::join(folder, member.path)), member.link));
      auto inside = paths::relative(folder, resolved);
      // An absolute link text is refused outright; a link to the generation folder itself (".") is
      // allowed.
      if (member.link.front() == '/' || !inside || *inside == ".." || inside->starts_with("../")) {
        return fail("external retired link kept");
      }
    }
    inventory.members.emplace(member.path, &member);
    for (size_t slash = member.path.find('/'); slash != std::string::npos; slash = member.path.find('/', slash + 1)) {
      inventory.folders.insert(member.path.substr(0, slash));
    }
  }
  return inventory;
}

// One entry found below a generation, as it was examined.
struct Found {
  // The folder holding the entry, its name and its identity when examined, so removal can later
  // refuse an entry replaced since.
  files::Folder folder;
  std::string name;
  files::FileId id;
};

// Everything found below a generation, in walk order, once each entry has
// been matched against the inventory. Nothing is removed while walking.
struct Walk {
  std::vector<Found> files;    // members, links included
  std::vector<Found> folders;  // below the generation folder
  // Parallel to regularFiles: regular[i]'s entry is files[regularFiles[i]].
  std::vector<const File*> regular;  // regular members whose content is still to be proven
  std::vector<size_t> regularFiles;  // their places in `files`
};

Status walkFolder(const files::Folder& at, const std::string& relative, const Inventory& inventory, bool darwinTarget,
                  Walk& walk) {
  auto names = at.list();
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    const std::string entry = relative.empty() ? name : relative + "/" + name;
    auto status = at.status(name);
    if (!status) return std::unexpected(status.error());
    const files::FileId id = files::FileId::of(*status);
    if (S_ISDIR(status->st_mode)) {
      const bool member = inventory.folders.count(entry) != 0;
      // A folder is accepted if it lies above some member or, for darwin targets, is an empty
      // locale folder; any other folder, including a non-empty locale folder, is refused.
      if (member || (darwinTarget && localeFolder(entry))) {
        auto inner = at.walk(name);
        if (!inner) return std::unexpected(inner.error());
        if (member) {
          // A folder is recorded before its contents, so reverse order removes children before
          // parents.
          walk.folders.push_back(Found{at, name, id});
          if (auto below = walkFolder(*inner, entry, inventory, darwinTarget, walk); !below) return below;
          continue;
        }
        auto inside = inner->list();
        if (!inside) return std::unexpected(inside.error());
        if (inside->empty()) {
          walk.folders.push_back(Found{at, name, id});
          continue;
        }
      }
      return fail("unknown directory kept");
    }
    // The top-level descriptor is not a member; it is removed separately at the end.
    if (relative.empty() && name == bundles::kDescriptorName) continue;
    auto found = inventory.members.find(entry);
    if (found == inventory.members.end()) return fail("unknown file kept");
    const File& member = *found->second;
    if (member.isLink()) {
      // The entry must still be a link with exactly the declared text; a regular file in its place
      // fails too.
      auto text = S_ISLNK(status->st_mode) ? at.readLink(name) : Result<std::string>(fail("not a link"));
      if (!text || *text != member.link) return fail("modified framework link kept");
    } else {
      // Only type and size are checked here; the content is proven afterwards.
      if (!S_ISREG(status->st_mode) || status->st_size != member.size) return fail(std::string(kModifiedMember));
      walk.regular.push_back(&member);
      // Recorded before the push below, so it is the index this entry gets in files.
      walk.regularFiles.push_back(walk.files.size());
    }
    walk.files.push_back(Found{at, name, id});
  }
  return {};
}

Status proveContents(const Walk& walk) {
  auto check = [&](size_t i) -> Status {
    const Found& found = walk.files[walk.regularFiles[i]];
    auto file = found.folder.openForReading(found.name);
    // The file is reopened, and its identity must match the one examined, so a file replaced since
    // the walk counts as modified.
    if (!file || files::FileId::of(file->status) != found.id) return fail(std::string(kModifiedMember));
    auto sum = records::digest(*file);
    if (!sum || *sum != walk.regular[i]->sha256) return fail(std::string(kModifiedMember));
    return {};
  };
  // hardware_concurrency may report 0, so at least two workers are used.
  const size_t workers = std::max(2u, std::thread::hardware_concurrency());
  return foundation::sync::orderedWork(walk.regular.size(), workers, check);
}

// Removes what was walked, deepest first, each entry only while it is still
// the one examined; then the descriptor and the generation folder itself.
Status removeWalked(const files::Entry& generation, const files::Folder& folder, const Walk& walk) {
  // Reverse walk order, and all files go before any folder, so each folder is empty when its turn
  // comes.
  for (auto file = walk.files.rbegin(); file != walk.files.rend(); ++file) {
    if (auto removed = file->folder.removeFileIfSame(file->name, file->id); !removed) {
      return fail(Error::wrap("retention deferred: ", removed.error()));
    }
  }
  for (auto sub = walk.folders.rbegin(); sub != walk.folders.rend(); ++sub) {
    if (auto removed = sub->folder.removeFolderIfSame(sub->name, sub->id); !removed) return removed;
  }
  // The descriptor is removed by name, without an identity check.
  if (auto removed = folder.removeFile(bundles::kDescriptorName); !removed) return removed;
  struct stat status{};
  // The identity of the folder actually walked, so the generation is removed only if its name
  // still refers to that folder.
  if (::fstat(folder.fd(), &status) != 0) return failErrno("fstat " + folder.path());
  if (auto removed = generation.folder.removeFolderIfSame(generation.name, files::FileId::of(status)); !removed) {
    return removed;
  }
  // Syncing the parent makes the removal durable.
  return generation.folder.sync();
}

// The generation names the record and its transaction still need.
Result<std::set<std::string>> protectedNames(const std::string& root, const Installation& record) {
  std::set<std::string> names;
  // Empty references are skipped; a non-digest reference stops the whole collection rather than
  // risk removing something it names.
  for (const std::string* reference : {&record.active, &record.previous, &record.pending, &record.baseGeneration}) {
    if (reference->empty()) continue;
    if (!patterns::isDigest(*reference)) return fail("unknown installation reference kept");
    names.insert(*reference);
  }
  auto bytes = records::readRecordBytes(paths::join(root, installation::kTransactionRecord));
  if (!bytes) {
    // Without a transaction record, only the record's own references are protected.
    if (bytes.error().notFound()) return names;
    return std::unexpected(bytes.error());
  }
  installation::CopiedTransaction transaction;
  // Any transaction other than schema 1 in the copied phase with a digest generation stops
  // collection; a valid one protects its generation.
  if (!foundation::json::decode(*bytes, transaction) || transaction.schema != 1 ||
      transaction.phase != installation::kPhaseCopied || !patterns::isDigest(transaction.generation)) {
    return fail("unknown installation transaction kept");
  }
  names.insert(transaction.generation);
  return names;
}

}  // namespace

bool executableInside(const std::string& generation, const std::string& executable) {
  auto path = paths::relative(generation, executable);
  // A relation that cannot be computed counts as inside: the generation stays.
  if (!path) return true;
  // For generation "/g/x": "/g/x/bin/p" gives "bin/p" (inside), "/g/x" gives "." (inside), and
  // "/g/y" gives "../y" (outside). A child named "..p" counts as inside.
  return *path == "." || (*path != ".." && !path->starts_with("../"));
}

Status retireInstalledGeneration(const std::string& folderPath, const std::string& name, const Installation& record) {
  auto folder = records::safeRoot(folderPath);
  // Any failure to open the root, a link included, keeps the generation under this reason.
  if (!folder) return fail("unknown closed generation kept");
  files::FolderTree tree(*folder);
  auto sum = records::digest(*folder, bundles::kDescriptorName);
  // The folder's name must equal the SHA-256 of its descriptor file, so a renamed folder or an
  // edited descriptor is kept.
  if (!sum || *sum != name) return fail("unknown closed generation kept");
  Bundle descriptor;
  // Schema 1, the record's own target, and between 1 and kMaxBundleFiles members; anything else is
  // kept.
  if (!records::readJSON(*folder, bundles::kDescriptorName, descriptor) || descriptor.schema != 1 ||
      descriptor.target != record.target || descriptor.files.empty() ||
      descriptor.files.size() > bundles::kMaxBundleFiles) {
    return fail("incompatible generation kept");
  }
  if (auto preserved = bundles::preserveApplicationIdentity(descriptor.identity, record.identity, descriptor.target);
      !preserved) {
    return preserved;
  }
  auto inventory = checkInventory(tree, descriptor);
  if (!inventory) return std::unexpected(inventory.error());
  // The walk stops at the first problem it meets; the contents of the members
  // it passed before are proven after it (several at a time), and a changed
  // one among them came first in walk order, so its reason is the one given.
  Walk walk;
  // Locale folders are tolerated only for targets starting with "darwin-".
  Status walked = walkFolder(*folder, "", *inventory, descriptor.target.starts_with("darwin-"), walk);
  // Contents are proven even when the walk stopped early, and a content failure is reported before
  // the walk's own failure.
  if (auto proven = proveContents(walk); !proven) return proven;
  if (!walked) return walked;
  // The generation's parent folder and name, needed to remove the generation folder itself.
  auto generation = files::entryAt(folder->path());
  if (!generation) return std::unexpected(generation.error());
  return removeWalked(*generation, *folder, walk);
}

Status collectAccountInstalledGenerations(const std::string& root, const OwnerProcessObserver&,
                                          const Installation& record, const std::string& runningExecutable) {
  // The duplicate rule for shared launcher programs comes with those programs;
  // until then such an installation is left alone.
  if (!record.ownerProgramRoot.empty()) {
    // Collection is refused outright for an installation with a shared owner program root.
    return fail("shared owner generation cleanup is not available in this build");
  }
  Installation onDisk;
  // The record on disk is reread and must match the one given, be interface-ready and target
  // darwin-amd64.
  if (auto read = records::readJSON(paths::join(root, installation::kInstallationRecord), onDisk); !read) return read;
  if (!shared_launchers::sameInstallationForDetach(onDisk, record) || !onDisk.interfaceReady ||
      onDisk.target != "darwin-amd64") {
    return fail("retention waits for durable native Ready");
  }
  auto kept = protectedNames(root, record);
  if (!kept) return std::unexpected(kept.error());
  // With create false, a missing generations folder passes this check and then fails at
  // Folder::open below.
  auto generations = records::safePath(root, installation::kGenerationsDirectory, false);
  if (!generations) return std::unexpected(generations.error());

  std::string executable = runningExecutable;
  // With no running executable given, the process's own executable path is used.
  if (executable.empty()) {
    auto own = platform::ownExecutablePath();
    if (!own) return std::unexpected(own.error());
    executable = *own;
  }
  const std::string resolvedExecutable = resolvedPath(executable);

  auto generationsFolder = files::Folder::open(*generations);
  if (!generationsFolder) return std::unexpected(generationsFolder.error());
  auto names = generationsFolder->list();
  if (!names) return std::unexpected(names.error());
  RetentionRecord result{1, {}, {}, true, std::string(kRetentionScope), false};
  for (const std::string& name : *names) {
    // Protected names are skipped silently; they appear in neither removed nor kept.
    if (kept->count(name) != 0) continue;
    auto status = generationsFolder->status(name);
    if (!status) {
      // A failure for one entry only keeps that entry; the loop goes on with the rest.
      result.kept[name] = status.error().text();
      continue;
    }
    // Anything not named as a digest, or not a real folder, has no owner that can be proven and
    // stays.
    if (!patterns::isDigest(name) || !S_ISDIR(status->st_mode)) {
      result.kept[name] = std::string(kUnknownOwnership);
      continue;
    }
    // Checked again through safePath, so a generation reached through a link is refused here.
    auto folder = records::safePath(root, std::string(installation::kGenerationsDirectory) + "/" + name, false);
    if (!folder) {
      result.kept[name] = folder.error().text();
      continue;
    }
    // Compared both as written and as resolved, so that a root reached
    // through a link cannot hide the running program's generation.
    if (executableInside(*folder, executable) || executableInside(*folder, resolvedExecutable) ||
        executableInside(resolvedPath(*folder), resolvedExecutable)) {
      result.kept[name] = std::string(kRunningExecutable);
      continue;
    }
    // Any retirement failure keeps the generation with its reason, and the walk goes on.
    if (auto retired = retireInstalledGeneration(*folder, name, record); !retired) {
      result.kept[name] = retired.error().text();
      continue;
    }
    result.removed.push_back(name);
  }
  // The record is written even when nothing was removed, replacing any earlier one atomically with
  // mode 0600.
  return records::atomicJSONMode(paths::join(root, kRetentionRecord), result, 0600);
}

}  // namespace bootstrap::retention
