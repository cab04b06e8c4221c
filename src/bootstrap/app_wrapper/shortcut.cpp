// Creating and removing the wrapper and its link in "Applications".

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "bootstrap/app_wrapper/wrapper_internal.hpp"
#include "bootstrap/installation_record/installation_record.hpp"
#include "bootstrap/records/records.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/paths/lexical.hpp"

namespace bootstrap::app_wrapper {

using bundles::File;
using foundation::fail;
using foundation::failErrno;
namespace files = foundation::files;
namespace paths = foundation::paths;

namespace {

// Nothing, or our own link to the wrapper, may be at the link's place.
Result<bool> linkInPlace(const std::string& link, const std::string& wrapper) {
  // Returns false when the place is empty, and true when it is a symlink whose text equals wrapper
  // exactly. Anything else gives an error, including a link to elsewhere or a link whose text
  // cannot be read.
  struct stat status{};
  if (::lstat(link.c_str(), &status) != 0) {
    if (errno == ENOENT) return false;
    return failErrno("lstat " + link);
  }
  if (S_ISLNK(status.st_mode)) {
    auto text = files::readLinkText(link);
    if (text && *text == wrapper) return true;
  }
  return fail("existing Mac application preserved");
}

detail::Staged stage(std::string path, std::string bytes, uint32_t mode, File& recorded) {
  // The record entry (path, SHA-256 hex, size and mode) is computed from the very bytes being
  // staged, so the entry and the staged bytes describe the same content.
  recorded = File{path, foundation::crypto::sha256Hex(bytes), static_cast<int64_t>(bytes.size()), mode, ""};
  return detail::Staged{std::move(path), std::move(bytes), mode};
}

Result<std::string> iconSource(const std::string& generation, const bundles::Bundle& descriptor,
                               const std::string& iconPath) {
  const File* member = nullptr;
  for (const File& file : descriptor.files) {
    if (file.path == iconPath) {
      member = &file;
      break;
    }
  }
  // An icon path the descriptor does not list, or one listed as a link, is refused before anything
  // is read.
  if (member == nullptr || member->isLink()) return fail("closed Mac icon source differs");
  auto path = records::safePath(generation, iconPath, false);
  if (!path) return std::unexpected(path.error());
  auto bytes = detail::readWrapperSource(*path);
  if (!bytes) return bytes;
  // The bytes read must have the descriptor's size and digest, so a generation file that differs
  // from its listing is not copied into the wrapper.
  if (static_cast<int64_t>(bytes->size()) != member->size || foundation::crypto::sha256Hex(*bytes) != member->sha256) {
    return fail("closed Mac icon source differs");
  }
  return bytes;
}

}  // namespace

Status createShortcut(const std::string& installation, const std::string& generation,
                      const bundles::Bundle& descriptor, const std::string& home) {
  if (auto recovered = recoverMacWrapper(installation, home); !recovered) return recovered;
  auto presentation = bundles::bundlePresentation(generation, descriptor);
  if (!presentation) return std::unexpected(presentation.error());
  const std::string& name = presentation->nativeName;
  auto link = detail::macApplicationLink(name, home);
  if (!link) return std::unexpected(link.error());
  const std::string wrapper = paths::join(installation, detail::wrapperDirectoryName(name));
  // Checked before any staging, so a foreign application at the link's place stops creation before
  // the wrapper is touched.
  if (auto placed = linkInPlace(*link, wrapper); !placed) return std::unexpected(placed.error());

  // members, kMemberModes and next.files share one index order: 0 executable, 1 icon, 2 property
  // list. refreshMacWrapper pairs staged[i] with next.files[i].
  const auto members = detail::memberPaths(name);
  MacShortcut next{name, *link, wrapper, std::vector<File>(3)};
  std::vector<detail::Staged> staged;
  // The executable's bytes come from the installation's private bootstrap, not from the
  // generation.
  auto bootstrapPath = records::safePath(installation, installation::kPrivateBootstrap, false);
  if (!bootstrapPath) return std::unexpected(bootstrapPath.error());
  auto executable = detail::readWrapperSource(*bootstrapPath);
  if (!executable) return std::unexpected(executable.error());
  staged.push_back(stage(members[0], std::move(*executable), detail::kMemberModes[0], next.files[0]));
  auto icon = iconSource(generation, descriptor, presentation->iconPath);
  if (!icon) return std::unexpected(icon.error());
  staged.push_back(stage(members[1], std::move(*icon), detail::kMemberModes[1], next.files[1]));
  auto plist = detail::infoPlist(name, presentation->bundleIdentifier, descriptor.version);
  if (!plist) return std::unexpected(plist.error());
  staged.push_back(stage(members[2], std::move(*plist), detail::kMemberModes[2], next.files[2]));

  if (auto refreshed = detail::refreshMacWrapper(installation, name, staged, next, home); !refreshed) return refreshed;

  // Checked again after the refresh. True means our link already exists; false means the place is
  // still empty, and the link is made there through its parent folder.
  auto placed = linkInPlace(*link, wrapper);
  if (!placed) return std::unexpected(placed.error());
  if (*placed) return {};
  auto place = files::entryAt(*link);
  if (!place) return std::unexpected(place.error());
  if (auto made = place->folder.makeLink(wrapper, place->name); !made) {
    return fail(foundation::Error::wrap("link " + *link + " to " + wrapper + ": ", made.error()));
  }
  return {};
}

Status removeShortcut(const std::string& installation, const std::string& home) {
  if (auto recovered = recoverMacWrapper(installation, home); !recovered) return recovered;
  const std::string recordPath = paths::join(installation, kShortcutRecord);
  auto bytes = records::readRecordBytes(recordPath);
  if (!bytes) {
    // With no record, nothing was created, so removal succeeds with nothing to do.
    if (bytes.error().notFound()) return {};
    return std::unexpected(bytes.error());
  }
  MacShortcut record;
  if (auto decoded = foundation::json::decode(*bytes, record); !decoded) return decoded;
  // A record without a name is read as using kLegacyName.
  const std::string name = record.name.empty() ? std::string(detail::kLegacyName) : record.name;
  if (auto label = bundles::nativeLabel(name); !label) return label;
  const std::string wrapperName = detail::wrapperDirectoryName(name);
  const std::string wrapper = paths::join(installation, wrapperName);
  // The recorded link path and target must be exactly those this installation and home would
  // produce; otherwise nothing is removed.
  if (record.path != paths::join(home, "Applications", wrapperName) || record.target != wrapper) {
    return fail("Mac application ownership differs");
  }
  // Every listed member is checked before anything is removed.
  const auto members = detail::memberPaths(name);
  for (const File& file : record.files) {
    if (std::find(members.begin(), members.end(), file.path) == members.end()) {
      return fail("invalid Mac wrapper member");
    }
  }
  // The link is removed only while it is still a symlink to the recorded target. The removal is
  // tied to the file identity just read, so a replaced entry stays. A link that cannot be looked
  // up is skipped.
  if (auto link = files::entryAt(record.path)) {
    auto status = link->folder.status(link->name);
    if (status && S_ISLNK(status->st_mode)) {
      auto text = link->folder.readLink(link->name);
      if (text && *text == record.target) {
        if (auto removed = link->folder.removeFileIfSame(link->name, files::FileId::of(*status)); !removed) {
          return removed;
        }
      }
    }
  }
  // A member whose place changed (or an installation folder that did) is not
  // ours to remove.
  if (auto root = records::safeRoot(installation)) {
    files::FolderTree tree(*root);
    for (const File& file : record.files) {
      // Members that cannot be reached or opened, or whose digest differs from the record, are
      // skipped and left in place.
      auto entry = records::safeEntry(tree, file.path, false);
      if (!entry) continue;
      auto opened = entry->folder.openForReading(entry->name);
      if (!opened) continue;
      auto sum = records::digest(*opened);
      if (!sum || *sum != file.sha256) continue;
      if (auto removed = entry->folder.removeFileIfSame(entry->name, files::FileId::of(opened->status)); !removed) {
        return removed;
      }
    }
  }
  // Empty folders go after the members. The record is removed last, and the installation folder is
  // then synced.
  records::removeEmptyDirs(wrapper);
  if (auto removed = files::removeIfPresent(recordPath); !removed) return removed;
  return records::syncDir(installation);
}

}  // namespace bootstrap::app_wrapper
