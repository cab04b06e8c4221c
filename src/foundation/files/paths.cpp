// The same operations for callers that hold paths rather than folders.

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/files/files.hpp"
#include "foundation/files/system.hpp"
#include "foundation/paths/lexical.hpp"

namespace foundation::files {

Result<std::string> absolute(std::string_view path) {
  if (paths::isAbsolute(path)) return paths::clean(path);
  std::string directory(256, '\0');
  while (::getcwd(directory.data(), directory.size()) == nullptr) {
    if (errno != ERANGE) return failErrno("getcwd");
    directory.resize(directory.size() * 2);
  }
  directory.resize(directory.find('\0'));
  return paths::join(directory, path);
}

Result<std::vector<std::string>> listNames(const std::string& path) {
  auto folder = Folder::open(path);
  if (!folder) return std::unexpected(folder.error());
  return folder->list();
}

Result<std::string> readLinkText(const std::string& path) {
  auto entry = entryAt(path);
  if (!entry) return std::unexpected(entry.error());
  return entry->folder.readLink(entry->name);
}

Status makeFolders(const std::string& path, mode_t mode) {
  if (system::makeFolderAt(AT_FDCWD, path.c_str(), mode) == 0 || errno == EEXIST) return {};
  if (errno != ENOENT) return failErrno("mkdir " + path);
  const std::string parent = paths::dir(path);
  if (parent == path) return failErrno("mkdir " + path);
  if (auto made = makeFolders(parent, mode); !made) return made;
  if (system::makeFolderAt(AT_FDCWD, path.c_str(), mode) == 0 || errno == EEXIST) return {};
  return failErrno("mkdir " + path);
}

Status removeIfPresent(const std::string& path, bool folder) {
  auto entry = entryAt(path);
  if (!entry) return entry.error().notFound() ? Status() : std::unexpected(entry.error());
  auto removed = folder ? entry->folder.removeFolder(entry->name) : entry->folder.removeFile(entry->name);
  if (!removed && !removed.error().notFound()) return removed;
  return {};
}

Status renameDurably(const std::string& from, const std::string& to) {
  auto source = entryAt(from);
  if (!source) return std::unexpected(source.error());
  auto target = entryAt(to);
  if (!target) return std::unexpected(target.error());
  if (auto renamed = source->folder.rename(source->name, target->folder, target->name); !renamed) return renamed;
  return target->folder.sync();
}

Status atomicWrite(const std::string& path, std::string_view bytes, mode_t mode) {
  auto entry = entryAt(path);
  if (!entry) return std::unexpected(entry.error());
  return entry->folder.writeAtomically(entry->name, bytes, mode);
}

Status syncFolder(const std::string& path) {
  Fd folder(system::openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return failErrno("open " + path);
  if (system::flush(folder.get()) != 0) return failErrno("sync " + path);
  return {};
}

Result<std::string> resolvedPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return failErrno("resolve " + path);
  return std::string(resolved);
}

}  // namespace foundation::files
