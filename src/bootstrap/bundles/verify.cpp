// Verification of a bundle directory against its descriptor.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/records/records.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/sync/ordered_work.hpp"
#include "foundation/unicode/lower.hpp"

namespace bootstrap::bundles {

using foundation::fail;
namespace files = foundation::files;
namespace paths = foundation::paths;

namespace {

// Hashing is the bulk of a verification; every core takes part, and the first
// failure in descriptor order is still the one reported.
size_t verificationWorkers() { return std::max(2u, std::thread::hardware_concurrency()); }

// The member is resolved within the tree and opened once; its kind, size and digest all come from
// that one handle.
Status verifyRegularMember(files::FolderTree& tree, const File& member) {
  auto entry = records::safeEntry(tree, member.path, false);
  if (!entry) return std::unexpected(entry.error());
  // One handle proves the kind and size and is then hashed.
  auto file = entry->folder.openForReading(entry->name);
  if (!file) {
    if (file.error().is(files::kNotRegular)) return fail("bundle file differs");
    return std::unexpected(file.error());
  }
  // The size is compared before hashing, so a file of the wrong size is refused without being
  // read.
  if (file->status.st_size != member.size) return fail("bundle file differs");
  auto sum = records::digest(*file);
  if (!sum) return std::unexpected(sum.error());
  if (*sum != member.sha256) return fail("bundle checksum differs");
  return {};
}

Status verifyLinkMember(files::FolderTree& tree, const File& member) {
  auto path = declaredLinkPath(tree, member.path, false);
  if (!path) return std::unexpected(path.error());
  // Only a relative link text is accepted; the parent folders and the name were already checked by
  // declaredLinkPath.
  if (member.link.front() == '/') return fail("external framework link");
  // Resolved lexically against the link's folder: a link "Versions/A/Lib" at "Frameworks/X/Lib"
  // resolves to "Frameworks/X/Versions/A/Lib" under the root.
  const std::string resolved = paths::clean(paths::join(paths::dir(*path), member.link));
  auto inside = paths::relative(tree.root().path(), resolved);
  // A relative path of ".." or one starting "../" lies above the root, as a link "../../../x" from
  // "a/b" would.
  if (!inside || *inside == ".." || inside->starts_with("../")) return fail("external framework link");
  auto entry = tree.entry(member.path);
  // The stored link text is read rather than followed; an entry error counts as a mismatch, and
  // the text must match the descriptor exactly.
  auto onDisk = entry ? entry->folder.readLink(entry->name) : Result<std::string>(std::unexpected(entry.error()));
  if (!onDisk || *onDisk != member.link) return fail("framework link differs");
  return {};
}

// The link name rules that follow the check of its folder.
Status checkLinkName(std::string_view path) {
  // Refuses an empty name, an absolute one, or one holding a backslash, a colon or NUL.
  if (path.empty() || path.front() == '/' ||
      path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
    return fail("invalid link name");
  }
  // Splits on '/': "a//b", "a/./b", "a/../b" and a trailing "a/" each yield a forbidden element.
  for (size_t start = 0;;) {
    const size_t end = path.find('/', start);
    const std::string_view element = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (element.empty() || element == "." || element == "..") return fail("invalid link component");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

// What the descriptor alone must satisfy.
Status checkDescriptor(const Bundle& bundle) {
  // Only schema 1, target darwin-amd64, and 1..kMaxBundleFiles members are accepted; the identity
  // then goes to verifyApplicationIdentity.
  if (bundle.schema != 1 || bundle.target != "darwin-amd64" || bundle.files.empty() ||
      bundle.files.size() > kMaxBundleFiles) {
    return fail("incompatible bundle");
  }
  return verifyApplicationIdentity(bundle.identity, bundle.target);
}

}  // namespace

// The parent folders are checked through the tree before the name rules, so a folder error is
// reported first. The result is the absolute path under the tree's root.
Result<std::string> declaredLinkPath(files::FolderTree& tree, std::string_view path, bool create) {
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) {
    auto parent = records::safePath(tree, path.substr(0, slash), create);
    if (!parent) return std::unexpected(parent.error());
  }
  if (auto named = checkLinkName(path); !named) return std::unexpected(named.error());
  return tree.root().pathOf(path);
}

// Same order of checks for a root given as a path string, returning the lexical join of root and
// path.
Result<std::string> declaredLinkPath(const std::string& root, std::string_view path, bool create) {
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) {
    auto parent = records::safePath(root, path.substr(0, slash), create);
    if (!parent) return std::unexpected(parent.error());
  }
  if (auto named = checkLinkName(path); !named) return std::unexpected(named.error());
  return paths::join(root, path);
}

Status verifyBundle(files::FolderTree& tree, const Bundle& bundle) {
  if (auto status = checkDescriptor(bundle); !status) return status;

  // Duplicates are decided from the descriptor alone; the file checks, which
  // read every byte, run in parallel.
  std::vector<bool> duplicate(bundle.files.size(), false);
  {
    std::unordered_set<std::string> seen;
    seen.reserve(bundle.files.size());
    for (size_t i = 0; i < bundle.files.size(); ++i) {
      // Paths clash after lowercasing, so "A/x" and "a/X" collide; the first occurrence is checked
      // normally and each later one fails when its turn comes.
      duplicate[i] = !seen.insert(foundation::unicode::toLower(bundle.files[i].path)).second;
    }
  }
  bool entryFound = false;
  auto check = [&](size_t i) -> Status {
    if (duplicate[i]) return fail("duplicate bundle member");
    const File& member = bundle.files[i];
    return member.isLink() ? verifyLinkMember(tree, member) : verifyRegularMember(tree, member);
  };
  auto passed = [&](size_t i) {
    const File& member = bundle.files[i];
    // Any execute bit counts: mode 0755 qualifies, 0644 does not. Only a regular member at exactly
    // bundle.entry that passed its checks sets entryFound.
    if (!member.isLink() && member.path == bundle.entry && (member.mode & 0111) != 0) entryFound = true;
  };
  if (auto status = foundation::sync::orderedWork(bundle.files.size(), verificationWorkers(), check, passed);
      !status) {
    return status;
  }
  // Decided only after every member has passed.
  if (!entryFound) return fail("bundle entry missing");
  if (bundle.identity) {
    // The presentation checks read the profile and the icon again, through the same tree.
    if (auto presentation = bundlePresentation(tree, bundle); !presentation) {
      return std::unexpected(presentation.error());
    }
  }
  return {};
}

Status verifyBundle(const std::string& directory, const Bundle& bundle) {
  if (auto status = checkDescriptor(bundle); !status) return status;
  // Every member's check begins with the root, so its error comes first.
  auto root = records::safeRoot(directory);
  if (!root) return std::unexpected(root.error());
  files::FolderTree tree(*root);
  return verifyBundle(tree, bundle);
}

}  // namespace bootstrap::bundles
