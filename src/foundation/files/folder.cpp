// Work on the entries of an open folder, one name at a time, never through a
// link at the entry.

#include <dirent.h>

#include <algorithm>
#include <optional>

#include "foundation/crypto/random.hpp"
#include "foundation/faults/fault_point.hpp"
#include "foundation/files/folder_state.hpp"
#include "foundation/files/system.hpp"
#include "foundation/paths/lexical.hpp"

namespace foundation::files {

const ErrorIdentity kNotRegular{"regular file required"};
const ErrorIdentity kNotFolder{"folder required"};
const ErrorIdentity kBadName{"single path element required"};
const ErrorIdentity kChanged{"entry changed"};
const ErrorIdentity kTooLarge{"file too large"};
const ErrorIdentity kShortSource{"copy source ended early"};

bool validName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) == name.npos;
}

namespace {

// Every entry operation starts here: a name that could leave the folder is
// refused before any system call sees it.
Result<std::string> entryName(const Folder& folder, std::string_view name) {
  if (!validName(name)) return fail(Error("invalid entry name in " + folder.path(), kBadName));
  return std::string(name);
}

}  // namespace

Folder Folder::adopt(Fd fd, std::string path, bool readable) {
  return Folder(std::make_shared<const State>(std::move(fd), std::move(path), readable));
}

const std::string& Folder::path() const { return state_->path; }

int Folder::fd() const { return state_->fd.get(); }

std::string Folder::pathOf(std::string_view name) const {
  if (state_->path == "/") return "/" + std::string(name);
  return state_->path + "/" + std::string(name);
}

Result<struct stat> Folder::status(std::string_view name) const {
  auto entry = entryName(*this, name);
  if (!entry) return std::unexpected(entry.error());
  struct stat status{};
  if (system::statAt(fd(), entry->c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return failErrno("lstat " + pathOf(name));
  return status;
}

Result<OpenFile> Folder::openForReading(std::string_view name) const {
  auto entry = entryName(*this, name);
  if (!entry) return std::unexpected(entry.error());
  OpenFile file;
  // O_NONBLOCK: a FIFO put in the file's place must not hold the reader.
  file.fd = Fd(system::openAt(fd(), entry->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.fd) {
    const int openError = errno;
    // A link (or a socket, which cannot be opened) is not a regular file; what
    // the status cannot explain keeps the open's own error.
    struct stat status{};
    if (openError != ENOENT && system::statAt(fd(), entry->c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(status.st_mode)) {
      return fail(Error(pathOf(name) + ": regular file required", kNotRegular));
    }
    return fail(Error::system(openError, "open " + pathOf(name)));
  }
  if (system::fileStatus(file.fd.get(), &file.status) != 0) return failErrno("fstat " + pathOf(name));
  if (!S_ISREG(file.status.st_mode)) return fail(Error(pathOf(name) + ": regular file required", kNotRegular));
  return file;
}

Result<std::string> Folder::readWhole(std::string_view name, size_t limit) const {
  auto file = openForReading(name);
  if (!file) return std::unexpected(file.error());
  const struct stat& opened = file->status;
  if (static_cast<uint64_t>(opened.st_size) > limit) {
    return fail(Error(pathOf(name) + ": larger than " + std::to_string(limit) + " bytes", kTooLarge));
  }
  auto bytes = readBounded(file->fd.get(), limit, static_cast<size_t>(opened.st_size), pathOf(name));
  if (!bytes) return bytes;
  struct stat after{};
  if (system::fileStatus(file->fd.get(), &after) != 0) return failErrno("fstat " + pathOf(name));
  const bool same = bytes->size() == static_cast<size_t>(opened.st_size) && FileId::of(after) == FileId::of(opened) &&
                    after.st_size == opened.st_size && after.st_mtim.tv_sec == opened.st_mtim.tv_sec &&
                    after.st_mtim.tv_nsec == opened.st_mtim.tv_nsec;
  if (!same) return fail(Error(pathOf(name) + " changed while it was read", kChanged));
  return bytes;
}

Result<Fd> Folder::createExclusive(std::string_view name, mode_t mode, bool readable) const {
  auto entry = entryName(*this, name);
  if (!entry) return std::unexpected(entry.error());
  const int access = readable ? O_RDWR : O_WRONLY;
  Fd file(system::openAt(fd(), entry->c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file) return failErrno("create " + pathOf(name));
  return file;
}

Result<Fd> Folder::openForWriting(std::string_view name, bool readable, bool create, mode_t mode) const {
  auto entry = entryName(*this, name);
  if (!entry) return std::unexpected(entry.error());
  const int flags = (readable ? O_RDWR : O_WRONLY) | (create ? O_CREAT : 0) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  Fd file(system::openAt(fd(), entry->c_str(), flags, mode));
  if (!file) return failErrno("open " + pathOf(name));
  struct stat status{};
  if (system::fileStatus(file.get(), &status) != 0) return failErrno("fstat " + pathOf(name));
  if (!S_ISREG(status.st_mode)) return fail(Error(pathOf(name) + ": regular file required", kNotRegular));
  return file;
}

Status Folder::makeFolder(std::string_view name, mode_t mode) const {
  auto entry = entryName(*this, name);
  if (!entry) return std::unexpected(entry.error());
  if (system::makeFolderAt(fd(), entry->c_str(), mode) != 0) return failErrno("mkdir " + pathOf(name));
  return {};
}

Status Folder::makeLink(std::string_view target, std::string_view name) const {
  auto entry = entryName(*this, name);
  if (!entry) return std::unexpected(entry.error());
  const std::string text(target);
  for (;;) {
    if (system::makeLinkAt(text.c_str(), fd(), entry->c_str()) == 0) return {};
    if (errno != EINTR) return failErrno("symlink " + pathOf(name));
  }
}

Result<std::string> Folder::readLink(std::string_view name) const {
  auto entry = entryName(*this, name);
  if (!entry) return std::unexpected(entry.error());
  // Link texts are short; the buffer grows for a long one, up to the longest
  // path the system accepts.
  constexpr size_t kLongest = 4096;
  std::string text(256, '\0');
  for (;;) {
    ssize_t got = system::readLinkAt(fd(), entry->c_str(), text.data(), text.size());
    if (got < 0) return failErrno("readlink " + pathOf(name));
    if (static_cast<size_t>(got) < text.size()) {
      text.resize(static_cast<size_t>(got));
      return text;
    }
    if (text.size() >= kLongest) return fail("link text too long: " + pathOf(name));
    text.resize(text.size() * 2);
  }
}

Status Folder::rename(std::string_view from, const Folder& to, std::string_view toName) const {
  auto source = entryName(*this, from);
  if (!source) return std::unexpected(source.error());
  auto target = entryName(to, toName);
  if (!target) return std::unexpected(target.error());
  if (system::renameAt(fd(), source->c_str(), to.fd(), target->c_str()) != 0) {
    return failErrno("rename " + pathOf(from));
  }
  return {};
}

namespace {

// The entry is still the expected file, examined without following a link.
Status stillSame(const Folder& folder, std::string_view name, const FileId& expected) {
  auto status = folder.status(name);
  if (!status) return std::unexpected(status.error());
  if (FileId::of(*status) != expected) return fail(Error(folder.pathOf(name) + " changed; kept", kChanged));
  return {};
}

}  // namespace

Status Folder::renameIfSame(std::string_view from, const FileId& expected, const Folder& to,
                            std::string_view toName) const {
  if (auto same = stillSame(*this, from, expected); !same) return same;
  return rename(from, to, toName);
}

Status Folder::link(std::string_view from, const Folder& to, std::string_view toName) const {
  auto source = entryName(*this, from);
  if (!source) return std::unexpected(source.error());
  auto target = entryName(to, toName);
  if (!target) return std::unexpected(target.error());
  // Without AT_SYMLINK_FOLLOW a link at `from` is linked itself, never followed.
  if (system::linkAt(fd(), source->c_str(), to.fd(), target->c_str()) != 0) {
    return failErrno("link " + to.pathOf(toName));
  }
  return {};
}

Status Folder::removeFile(std::string_view name) const {
  auto entry = entryName(*this, name);
  if (!entry) return std::unexpected(entry.error());
  if (system::unlinkAt(fd(), entry->c_str(), 0) != 0) return failErrno("remove " + pathOf(name));
  return {};
}

Status Folder::removeFileIfSame(std::string_view name, const FileId& expected) const {
  if (auto same = stillSame(*this, name, expected); !same) return same;
  return removeFile(name);
}

Status Folder::removeFolder(std::string_view name) const {
  auto entry = entryName(*this, name);
  if (!entry) return std::unexpected(entry.error());
  if (system::unlinkAt(fd(), entry->c_str(), AT_REMOVEDIR) != 0) return failErrno("remove " + pathOf(name));
  return {};
}

Status Folder::removeFolderIfSame(std::string_view name, const FileId& expected) const {
  if (auto same = stillSame(*this, name, expected); !same) return same;
  return removeFolder(name);
}

Result<std::vector<std::string>> Folder::list(size_t most) const {
  // The listing needs a descriptor of its own: reading moves its position.
  const int own = system::openAt(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return failErrno("open " + path());
  DIR* listing = ::fdopendir(own);
  if (listing == nullptr) {
    auto error = failErrno("open " + path());
    system::closeFd(own);
    return error;
  }
  std::vector<std::string> names;
  int error = 0;
  while (names.size() < most) {
    errno = 0;
    dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  if (error != 0) return std::unexpected(Error::system(error, "list " + path()));
  std::sort(names.begin(), names.end());
  return names;
}

Status Folder::sync() const {
  if (state_->readable) {
    if (system::flush(fd()) != 0) return failErrno("sync " + path());
    return {};
  }
  // A folder that could only be opened as a place (no read permission) is
  // opened again for reading to be flushed.
  Fd own(system::openAt(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return failErrno("open " + path());
  if (system::flush(own.get()) != 0) return failErrno("sync " + path());
  return {};
}

Status Folder::writeAtomically(std::string_view name, std::string_view bytes, mode_t mode) const {
  auto entry = entryName(*this, name);
  if (!entry) return std::unexpected(entry.error());
  auto suffix = crypto::randomHex(12);
  if (!suffix) return std::unexpected(suffix.error());
  const std::string temporary = *entry + "." + *suffix + ".new";
  const std::string shown = pathOf(temporary);
  Fd file(system::openAt(fd(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return failErrno("create " + shown);

  // The first error of writing, setting the mode or flushing wins over one of
  // closing.
  std::optional<Error> failure;
  if (auto written = writeAll(file.get(), bytes, shown); !written) failure = written.error();
  if (!failure && system::changeMode(file.get(), mode) != 0) failure = Error::fromErrno("chmod " + shown);
  if (!failure && system::flush(file.get()) != 0) failure = Error::fromErrno("sync " + shown);
  if (auto closed = file.close(shown); !closed && !failure) failure = closed.error();
  if (failure) {
    system::unlinkAt(fd(), temporary.c_str(), 0);
    return fail(std::move(*failure));
  }
  faults::reach("record-temporary-written");
  // A failed rename keeps the temporary file: the old record stays whole.
  if (system::renameAt(fd(), temporary.c_str(), fd(), entry->c_str()) != 0) return failErrno("rename " + shown);
  return sync();
}

}  // namespace foundation::files
