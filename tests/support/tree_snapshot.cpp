/*
 * Records a directory tree as a sorted map from relative path to type, permission bits and content
 * or link text, by a recursive walk that never follows links.
 */
#include "support/tree_snapshot.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/files/files.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

namespace {

void walk(const std::string& base, const std::string& relative, std::map<std::string, std::string>& out) {
  const std::string directory = relative.empty() ? base : base + "/" + relative;
  auto names = foundation::files::listNames(directory);
  // An unreadable folder, like an entry that vanishes before lstat, is left out silently.
  if (!names) return;
  for (const std::string& name : *names) {
    const std::string entry = relative.empty() ? name : relative + "/" + name;
    const std::string path = base + "/" + entry;
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) continue;
    // Decimal text of the permission bits, e.g. 0755 shows as "493".
    const std::string mode = std::to_string(status.st_mode & 07777);
    if (S_ISDIR(status.st_mode)) {
      out[entry] = "dir " + mode;
      walk(base, entry, out);
    } else if (S_ISLNK(status.st_mode)) {
      out[entry] = "link " + foundation::files::readLinkText(path).value_or("");
    } else {
      out[entry] = "file " + mode + " " + readFile(path);
    }
  }
}

}  // namespace

std::map<std::string, std::string> snapshot(const std::string& directory) {
  std::map<std::string, std::string> out;
  walk(directory, "", out);
  return out;
}

}  // namespace test_support
