/*
 * Walks a bundle directory and turns what it finds into a schema-1 descriptor. collect recurses
 * through the folders, recording each regular file with its digest, size and permission bits and
 * each symbolic link with its text. describeFiles then sorts the list by path. describeDirectory
 * leaves out the descriptor at the top and fills an empty profile digest from the profile member.
 * writeDescriptor stores the result and returns the stored file's digest as the generation name.
 */
#include "bootstrap/bundles/bundle.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "bootstrap/records/records.hpp"
#include "foundation/files/files.hpp"
#include "foundation/paths/lexical.hpp"

namespace bootstrap::bundles {

using foundation::fail;
using foundation::failErrno;
namespace paths = foundation::paths;

namespace {

// Uses lstat, so links are recorded rather than followed. Folders add no entry of their own. Any
// other kind of file fails the whole walk. `skipped` is compared with the full member path, so a
// plain name matches only at the top. Modes are masked to 0777, which drops setuid, setgid and
// sticky bits.
Status collect(const std::string& root, const std::string& relative, std::string_view skipped,
               std::vector<File>& files) {
  const std::string directory = relative.empty() ? root : root + "/" + relative;
  auto names = foundation::files::listNames(directory);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    const std::string memberPath = relative.empty() ? name : relative + "/" + name;
    if (memberPath == skipped) continue;
    const std::string path = root + "/" + memberPath;
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) return failErrno("lstat " + path);
    if (S_ISDIR(status.st_mode)) {
      if (auto nested = collect(root, memberPath, skipped, files); !nested) return nested;
    } else if (S_ISLNK(status.st_mode)) {
      auto target = foundation::files::readLinkText(path);
      if (!target) return std::unexpected(target.error());
      files.push_back(File{memberPath, "", 0, 0, std::move(*target)});
    } else if (S_ISREG(status.st_mode)) {
      auto sum = records::digest(path);
      if (!sum) return std::unexpected(sum.error());
      files.push_back(File{memberPath, *sum, status.st_size, static_cast<uint32_t>(status.st_mode & 0777), ""});
    } else {
      return fail("bundle member is neither a file nor a link: " + memberPath);
    }
  }
  return {};
}

}  // namespace

Result<std::vector<File>> describeFiles(const std::string& directory, std::string_view skipped) {
  std::vector<File> files;
  if (auto collected = collect(directory, "", skipped, files); !collected) return std::unexpected(collected.error());
  // Sorting by std::string order gives byte order, e.g. "a.txt" comes before "a/b" because '.'
  // (0x2E) precedes '/' (0x2F).
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  return files;
}

Result<Bundle> describeDirectory(const std::string& directory, const DescribeOptions& options) {
  Bundle bundle;
  bundle.schema = 1;
  bundle.target = options.target;
  bundle.version = options.version;
  bundle.entry = options.entry;
  bundle.identity = options.identity;
  auto files = describeFiles(directory, kDescriptorName);
  if (!files) return std::unexpected(files.error());
  bundle.files = std::move(*files);
  // Only a regular member at the target's profile path supplies the digest. If that path holds a
  // link or nothing, the digest stays empty, and verifyApplicationIdentity later refuses it
  // because its length is not 64.
  if (bundle.identity && bundle.identity->profileSHA256.empty()) {
    const std::string profile = profilePath(bundle.target);
    for (const File& file : bundle.files) {
      if (file.path == profile && !file.isLink()) bundle.identity->profileSHA256 = file.sha256;
    }
  }
  return bundle;
}

Result<std::string> writeDescriptor(const std::string& directory, const Bundle& bundle) {
  const std::string path = paths::join(directory, kDescriptorName);
  if (auto written = records::atomicJSONMode(path, bundle, 0644); !written) return std::unexpected(written.error());
  // The returned name is the digest of the file as read back from disk, not of the bundle in
  // memory.
  return records::digest(path);
}

}  // namespace bootstrap::bundles
