// Verification of a bundle directory against its descriptor.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bootstrap/bundles/bundle.hpp"
#include "foundation/unicode/lower.hpp"
#include "bootstrap/records/records.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/sync/ordered_work.hpp"

namespace bootstrap::bundles {

using foundation::fail;
using foundation::failErrno;
namespace paths = foundation::paths;

namespace {

// Hashing is the bulk of a verification; every core takes part, and the first
// failure in descriptor order is still the one reported.
size_t verificationWorkers() { return std::max(2u, std::thread::hardware_concurrency()); }

Status verifyRegularMember(const std::string& directory, const File& member) {
  auto path = records::safePath(directory, member.path, false);
  if (!path) return std::unexpected(path.error());
  struct stat status{};
  if (::lstat(path->c_str(), &status) != 0) return failErrno("lstat " + *path);
  if (!S_ISREG(status.st_mode) || status.st_size != member.size) return fail("bundle file differs");
  auto sum = records::digest(*path);
  if (!sum) return std::unexpected(sum.error());
  if (*sum != member.sha256) return fail("bundle checksum differs");
  return {};
}

Result<std::string> readLinkText(const std::string& path) {
  std::string target(4096, '\0');
  for (;;) {
    ssize_t got = ::readlink(path.c_str(), target.data(), target.size());
    if (got < 0) return failErrno("readlink " + path);
    if (static_cast<size_t>(got) < target.size()) {
      target.resize(static_cast<size_t>(got));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

Status verifyLinkMember(const std::string& directory, const File& member) {
  auto path = declaredLinkPath(directory, member.path, false);
  if (!path) return std::unexpected(path.error());
  if (member.link.front() == '/') return fail("external framework link");
  const std::string resolved = paths::clean(paths::join(paths::dir(*path), member.link));
  auto inside = paths::relative(directory, resolved);
  if (!inside || *inside == ".." || inside->starts_with("../")) return fail("external framework link");
  auto onDisk = readLinkText(*path);
  if (!onDisk || *onDisk != member.link) return fail("framework link differs");
  return {};
}

}  // namespace

Result<std::string> declaredLinkPath(const std::string& root, std::string_view path, bool create) {
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) {
    auto parent = records::safePath(root, path.substr(0, slash), create);
    if (!parent) return std::unexpected(parent.error());
  }
  if (path.empty() || path.front() == '/' ||
      path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
    return fail("invalid link name");
  }
  for (size_t start = 0;;) {
    const size_t end = path.find('/', start);
    const std::string_view element = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (element.empty() || element == "." || element == "..") return fail("invalid link component");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return paths::join(root, path);
}

Status verifyBundle(const std::string& directory, const Bundle& bundle) {
  if (bundle.schema != 1 || bundle.target != "darwin-amd64" || bundle.files.empty() ||
      bundle.files.size() > kMaxBundleFiles) {
    return fail("incompatible bundle");
  }
  if (auto status = verifyApplicationIdentity(bundle.identity, bundle.target); !status) return status;

  // Duplicates are decided from the descriptor alone; the file checks, which
  // read every byte, run in parallel.
  std::vector<bool> duplicate(bundle.files.size(), false);
  {
    std::unordered_set<std::string> seen;
    seen.reserve(bundle.files.size());
    for (size_t i = 0; i < bundle.files.size(); ++i) {
      duplicate[i] = !seen.insert(foundation::unicode::toLower(bundle.files[i].path)).second;
    }
  }
  bool entryFound = false;
  auto check = [&](size_t i) -> Status {
    if (duplicate[i]) return fail("duplicate bundle member");
    const File& member = bundle.files[i];
    return member.isLink() ? verifyLinkMember(directory, member) : verifyRegularMember(directory, member);
  };
  auto passed = [&](size_t i) {
    const File& member = bundle.files[i];
    if (!member.isLink() && member.path == bundle.entry && (member.mode & 0111) != 0) entryFound = true;
  };
  if (auto status = foundation::sync::orderedWork(bundle.files.size(), verificationWorkers(), check, passed);
      !status) {
    return status;
  }
  if (!entryFound) return fail("bundle entry missing");
  if (bundle.identity) {
    if (auto presentation = bundlePresentation(directory, bundle); !presentation) {
      return std::unexpected(presentation.error());
    }
  }
  return {};
}

}  // namespace bootstrap::bundles
