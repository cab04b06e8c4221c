// Opening folders: by a trusted path, or by a walk below an open folder that
// never follows a link.

#include <atomic>

#include "foundation/files/folder_state.hpp"
#include "foundation/files/system.hpp"

namespace foundation::files {

namespace {

#if defined(QM_FAULT_POINTS)
std::function<void(const Folder&)>& afterWalkHook() {
  static std::function<void(const Folder&)> hook;
  return hook;
}
std::atomic<bool> gHookSet{false};

void walked(const Folder& reached) {
  if (gHookSet.load()) afterWalkHook()(reached);
}
#else
void walked(const Folder&) {}
#endif

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

Error notFolder(const std::string& path) { return Error("link or non-folder in the way: " + path, kNotFolder); }

bool linkOrNotFolder(int error) { return error == ENOTDIR || error == ELOOP; }

// The folder at `name` inside `parent`, never through a link; a folder that
// cannot be read is opened as a place only.
int openFolderAt(int parent, const char* name, int extra, bool& readable) {
  readable = true;
  int fd = system::openAt(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra);
  if (fd < 0 && errno == EACCES) {
    readable = false;
    fd = system::openAt(parent, name, O_PATH | O_DIRECTORY | O_CLOEXEC | extra);
  }
  return fd;
}

}  // namespace

namespace testing {

void setAfterWalk(std::function<void(const Folder& reached)> hook) {
#if defined(QM_FAULT_POINTS)
  gHookSet.store(false);
  afterWalkHook() = std::move(hook);
  gHookSet.store(static_cast<bool>(afterWalkHook()));
#else
  (void)hook;
#endif
}

void setOneCallWalks(bool allowed) { system::allowOpenBeneath(allowed); }

}  // namespace testing

Result<Folder> Folder::open(const std::string& path) {
  bool readable = true;
  Fd fd(openFolderAt(AT_FDCWD, path.c_str(), 0, readable));
  if (!fd) return failErrno("open " + path);
  return adopt(std::move(fd), withoutTrailingSlashes(path), readable);
}

Result<Folder> Folder::openExact(const std::string& path) {
  bool readable = true;
  Fd fd(openFolderAt(AT_FDCWD, path.c_str(), O_NOFOLLOW, readable));
  if (!fd) {
    const int openError = errno;
    // Only the last element being a link or a non-folder is kNotFolder; a
    // file higher up is the system's own "not a directory".
    struct stat status{};
    if (linkOrNotFolder(openError) && system::statAt(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      return fail(notFolder(path));
    }
    return fail(Error::system(openError, "open " + path));
  }
  return adopt(std::move(fd), withoutTrailingSlashes(path), readable);
}

Result<Folder> Folder::walk(std::string_view relative, const WalkOptions& options) const {
  std::vector<std::string> elements;
  for (size_t start = 0; !relative.empty();) {
    const size_t slash = relative.find('/', start);
    std::string_view element = relative.substr(start, slash == relative.npos ? relative.npos : slash - start);
    if (!validName(element)) {
      return fail(Error("invalid path element in " + pathOf(relative), kBadName));
    }
    elements.emplace_back(element);
    if (slash == relative.npos) break;
    start = slash + 1;
  }
  if (elements.empty()) {
    walked(*this);
    return *this;
  }

  // Where the kernel can refuse every link on the way, one call does it (a
  // single element needs no more than one call either way).
  const std::string text(relative);
  if (Fd fd(elements.size() > 1 ? system::openBeneath(this->fd(), text.c_str()) : -1); fd) {
    Folder reached = adopt(std::move(fd), pathOf(text), true);
    walked(reached);
    return reached;
  }
  // Otherwise, and to name the element at fault (or create what is missing),
  // one element at a time.
  Folder current = *this;
  for (const std::string& element : elements) {
    const std::string shown = current.pathOf(element);
    bool created = false;
    for (;;) {
      bool readable = true;
      Fd fd(openFolderAt(current.fd(), element.c_str(), O_NOFOLLOW, readable));
      if (fd) {
        Folder next = adopt(std::move(fd), shown, readable);
        if (created && options.durable) {
          if (system::changeMode(next.fd(), options.mode) != 0) return failErrno("chmod " + shown);
          if (auto synced = next.sync(); !synced) return std::unexpected(synced.error());
          if (auto synced = current.sync(); !synced) return std::unexpected(synced.error());
        }
        current = std::move(next);
        break;
      }
      if (linkOrNotFolder(errno)) return fail(notFolder(shown));
      if (errno != ENOENT || !options.create || created) return failErrno("open " + shown);
      if (system::makeFolderAt(current.fd(), element.c_str(), options.mode) != 0) {
        // Made by someone else meanwhile: opened like any existing folder.
        if (errno != EEXIST) return failErrno("mkdir " + shown);
      } else {
        created = true;
      }
    }
  }
  walked(current);
  return current;
}

Result<Entry> walkToEntry(const Folder& root, std::string_view relative, const WalkOptions& options) {
  const size_t slash = relative.rfind('/');
  const std::string_view name = slash == relative.npos ? relative : relative.substr(slash + 1);
  if (!validName(name)) return fail(Error("invalid path element in " + root.pathOf(relative), kBadName));
  auto folder = root.walk(slash == relative.npos ? std::string_view() : relative.substr(0, slash), options);
  if (!folder) return std::unexpected(folder.error());
  return Entry{std::move(*folder), std::string(name)};
}

Result<Entry> entryAt(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!validName(name)) return fail(Error("invalid path element in " + path, kBadName));
  std::string folderPath = slash == std::string::npos ? "." : path.substr(0, slash);
  if (folderPath.empty()) folderPath = "/";
  auto folder = Folder::open(folderPath);
  if (!folder) return std::unexpected(folder.error());
  return Entry{std::move(*folder), name};
}

Result<Folder> FolderTree::folder(std::string_view relative, const WalkOptions& options) {
  if (relative.empty()) return root_;
  std::lock_guard lock(mutex_);
  if (auto found = opened_.find(relative); found != opened_.end()) return found->second;
  // Each folder is opened once, from its parent, which is itself kept.
  Folder parent = root_;
  size_t start = 0;
  for (size_t slash = relative.find('/');; slash = relative.find('/', slash + 1)) {
    const std::string_view prefix = relative.substr(0, slash);
    if (auto found = opened_.find(prefix); found != opened_.end()) {
      parent = found->second;
    } else {
      const std::string_view element = relative.substr(start, slash == relative.npos ? slash : slash - start);
      if (!validName(element)) return fail(Error("invalid path element in " + root_.pathOf(relative), kBadName));
      auto next = parent.walk(element, options);
      if (!next) return next;
      parent = opened_.emplace(std::string(prefix), std::move(*next)).first->second;
    }
    if (slash == relative.npos) return parent;
    start = slash + 1;
  }
}

Result<Entry> FolderTree::entry(std::string_view relative, const WalkOptions& options) {
  const size_t slash = relative.rfind('/');
  const std::string_view name = slash == relative.npos ? relative : relative.substr(slash + 1);
  if (!validName(name)) return fail(Error("invalid path element in " + root_.pathOf(relative), kBadName));
  auto folder = this->folder(slash == relative.npos ? std::string_view() : relative.substr(0, slash), options);
  if (!folder) return std::unexpected(folder.error());
  return Entry{std::move(*folder), std::string(name)};
}

}  // namespace foundation::files
