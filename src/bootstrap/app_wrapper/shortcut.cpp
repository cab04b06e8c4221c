// Creating and removing the wrapper and its link in "Applications".

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "bootstrap/app_wrapper/wrapper_internal.hpp"
#include "bootstrap/installation/installation_record.hpp"
#include "bootstrap/records/records.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/paths/lexical.hpp"

namespace bootstrap::app_wrapper {

using bundles::File;
using foundation::fail;
using foundation::failErrno;
namespace paths = foundation::paths;

namespace {

Result<std::string> readLinkText(const std::string& path) {
  std::string text(4096, '\0');
  ssize_t got = ::readlink(path.c_str(), text.data(), text.size());
  if (got < 0) return failErrno("readlink " + path);
  text.resize(static_cast<size_t>(got));
  return text;
}

// Nothing, or our own link to the wrapper, may be at the link's place.
Result<bool> linkInPlace(const std::string& link, const std::string& wrapper) {
  struct stat status{};
  if (::lstat(link.c_str(), &status) != 0) {
    if (errno == ENOENT) return false;
    return failErrno("lstat " + link);
  }
  if (S_ISLNK(status.st_mode)) {
    auto text = readLinkText(link);
    if (text && *text == wrapper) return true;
  }
  return fail("existing Mac application preserved");
}

detail::Staged stage(std::string path, std::string bytes, uint32_t mode, File& recorded) {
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
  if (member == nullptr || member->isLink()) return fail("closed Mac icon source differs");
  auto path = records::safePath(generation, iconPath, false);
  if (!path) return std::unexpected(path.error());
  auto bytes = detail::readWrapperSource(*path);
  if (!bytes) return bytes;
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
  if (auto placed = linkInPlace(*link, wrapper); !placed) return std::unexpected(placed.error());

  const auto members = detail::memberPaths(name);
  MacShortcut next{name, *link, wrapper, std::vector<File>(3)};
  std::vector<detail::Staged> staged;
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

  auto placed = linkInPlace(*link, wrapper);
  if (!placed) return std::unexpected(placed.error());
  if (*placed) return {};
  for (;;) {
    if (::symlink(wrapper.c_str(), link->c_str()) == 0) return {};
    if (errno != EINTR) return failErrno("link " + *link + " to " + wrapper);
  }
}

Status removeShortcut(const std::string& installation, const std::string& home) {
  if (auto recovered = recoverMacWrapper(installation, home); !recovered) return recovered;
  const std::string recordPath = paths::join(installation, kShortcutRecord);
  auto bytes = records::readRecordBytes(recordPath);
  if (!bytes) {
    if (bytes.error().notFound()) return {};
    return std::unexpected(bytes.error());
  }
  MacShortcut record;
  if (auto decoded = foundation::json::decode(*bytes, record); !decoded) return decoded;
  const std::string name = record.name.empty() ? std::string(detail::kLegacyName) : record.name;
  if (auto label = bundles::nativeLabel(name); !label) return label;
  const std::string wrapperName = detail::wrapperDirectoryName(name);
  const std::string wrapper = paths::join(installation, wrapperName);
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
  struct stat status{};
  if (::lstat(record.path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    auto text = readLinkText(record.path);
    if (text && *text == record.target && ::unlink(record.path.c_str()) != 0) {
      return failErrno("remove " + record.path);
    }
  }
  for (const File& file : record.files) {
    auto path = records::safePath(installation, file.path, false);
    if (!path) continue;  // a member whose place changed is not ours to remove
    auto sum = records::digest(*path);
    if (sum && *sum == file.sha256 && ::unlink(path->c_str()) != 0) return failErrno("remove " + *path);
  }
  records::removeEmptyDirs(wrapper);
  if (::unlink(recordPath.c_str()) != 0 && errno != ENOENT) return failErrno("remove " + recordPath);
  return records::syncDir(installation);
}

}  // namespace bootstrap::app_wrapper
