#include "bootstrap/records/records.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/crypto/random.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/faults/fault_point.hpp"
#include "foundation/paths/lexical.hpp"

namespace bootstrap::records {

using foundation::Error;
using foundation::fail;
using foundation::failErrno;

namespace {

std::mutex gEventLock;

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;  // events never fail towards the caller
    bytes.remove_prefix(static_cast<size_t>(wrote));
  }
}

EventSink& eventSink() {
  static EventSink sink = [](std::string_view line) { writeAll(STDOUT_FILENO, line); };
  return sink;
}

// Closes a descriptor on every path out of a scope.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens for reading without following a final link and without blocking on a
// FIFO swapped in between the status and the open.
int openForReading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }

}  // namespace

void setEventSink(EventSink sink) {
  std::lock_guard lock(gEventLock);
  eventSink() = sink ? std::move(sink) : [](std::string_view line) { writeAll(STDOUT_FILENO, line); };
}

void emit(std::string_view event, EventFields fields) {
  fields["event"] = foundation::json::Value::string(std::string(event));
  std::string line = foundation::json::encode(fields);
  line += '\n';
  std::lock_guard lock(gEventLock);
  eventSink()(line);
}

Result<std::string> digest(const std::string& path) {
  struct stat before{};
  if (::lstat(path.c_str(), &before) != 0) return failErrno("lstat " + path);
  if (!S_ISREG(before.st_mode)) return fail("regular file required");
  FdGuard file{openForReading(path)};
  if (file.fd < 0) return failErrno("open " + path);
  struct stat opened{};
  if (::fstat(file.fd, &opened) != 0) return failErrno("fstat " + path);
  if (!sameFile(before, opened)) return fail("file changed while opening");
  ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto sum = foundation::crypto::sha256Descriptor(file.fd);
  if (!sum) return std::unexpected(sum.error());
  return foundation::crypto::hex(*sum);
}

Result<std::string> safePath(const std::string& root, std::string_view relative, bool create) {
  if (relative.empty() || relative.front() == '/' || relative.size() > 240 ||
      relative.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
    return fail("invalid relative path");
  }
  struct stat status{};
  if (::lstat(root.c_str(), &status) != 0) return failErrno("lstat " + root);
  if (!S_ISDIR(status.st_mode)) return fail("invalid root");

  std::string current = root;
  size_t start = 0;
  for (;;) {
    size_t slash = relative.find('/', start);
    const bool last = slash == std::string_view::npos;
    std::string_view element = relative.substr(start, last ? std::string_view::npos : slash - start);
    if (element.empty() || element.back() == '.' || element.back() == ' ') return fail("unsafe path");
    if (current.empty() || current.back() != '/') current += '/';
    current += element;
    bool exists = true;
    if (::lstat(current.c_str(), &status) != 0) {
      if (errno != ENOENT) return failErrno("lstat " + current);
      exists = false;
      if (create && !last) {
        if (::mkdir(current.c_str(), 0700) != 0) return failErrno("mkdir " + current);
        if (::lstat(current.c_str(), &status) != 0) return failErrno("lstat " + current);
        exists = true;
      }
    }
    if (exists && (S_ISLNK(status.st_mode) || (!last && !S_ISDIR(status.st_mode)))) {
      return fail("link in storage path");
    }
    if (last) break;
    start = slash + 1;
  }
  return current;
}

Result<std::string> readRecordBytes(const std::string& path) {
  struct stat before{};
  if (::lstat(path.c_str(), &before) != 0) return failErrno("lstat " + path);
  if (!S_ISREG(before.st_mode) || static_cast<uint64_t>(before.st_size) > kMaxRecordBytes) {
    return fail("invalid record");
  }
  FdGuard file{openForReading(path)};
  if (file.fd < 0) return failErrno("open " + path);
  struct stat opened{};
  if (::fstat(file.fd, &opened) != 0) return failErrno("fstat " + path);
  if (!sameFile(before, opened)) return fail("record changed");
  return readOpenRecord(file.fd, static_cast<uint64_t>(opened.st_size), path);
}

Result<std::string> readOpenRecord(int fd, uint64_t sizeAtStatus, const std::string& path) {
  // The buffer never exceeds the limit, so a file that grew after its status
  // still yields at most 8 MiB.
  std::string bytes;
  bytes.resize(static_cast<size_t>(std::min<uint64_t>(sizeAtStatus + 1, kMaxRecordBytes)));
  size_t filled = 0;
  while (filled < kMaxRecordBytes) {
    if (filled == bytes.size()) bytes.resize(std::min(kMaxRecordBytes, std::max<size_t>(bytes.size() * 2, 4096)));
    ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failErrno("read " + path);
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

Status atomicRecordBytes(const std::string& path, std::string_view bytes, mode_t mode) {
  auto suffix = foundation::crypto::randomHex(12);
  if (!suffix) return std::unexpected(suffix.error());
  const std::string temporary = path + "." + *suffix + ".new";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failErrno("create " + temporary);

  std::optional<Error> failure;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t wrote = ::write(fd, rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      failure = wrote < 0 ? Error::fromErrno("write " + temporary) : Error("short write " + temporary);
      break;
    }
    rest.remove_prefix(static_cast<size_t>(wrote));
  }
  if (!failure && ::fchmod(fd, mode) != 0) failure = Error::fromErrno("chmod " + temporary);
  if (!failure && ::fsync(fd) != 0) failure = Error::fromErrno("sync " + temporary);
  if (::close(fd) != 0 && !failure) failure = Error::fromErrno("close " + temporary);
  if (failure) {
    ::unlink(temporary.c_str());
    return fail(std::move(*failure));
  }
  foundation::faults::reach("record-temporary-written");
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failErrno("rename " + temporary);
  return syncDir(foundation::paths::dir(path));
}

namespace {

// "<record>.<24 lowercase hexadecimal digits>.new"
bool temporaryOf(std::string_view name, std::string_view record) {
  constexpr size_t kDigits = 24;
  constexpr std::string_view kSuffix = ".new";
  if (name.size() != record.size() + 1 + kDigits + kSuffix.size() || !name.starts_with(record) ||
      name[record.size()] != '.' || !name.ends_with(kSuffix)) {
    return false;
  }
  for (char c : name.substr(record.size() + 1, kDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Status removeRecordTemporaries(const std::string& directory, std::span<const std::string_view> records) {
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return failErrno("opendir " + directory);
  std::vector<std::string> litter;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    for (std::string_view record : records) {
      if (temporaryOf(name, record)) litter.emplace_back(name);
    }
  }
  ::closedir(listing);
  bool removed = false;
  for (const std::string& name : litter) {
    const std::string path = foundation::paths::join(directory, name);
    struct stat status{};
    // Only a plain file is what an interrupted write leaves; anything else stays.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    if (::unlink(path.c_str()) != 0) {
      if (errno == ENOENT) continue;
      return failErrno("remove " + path);
    }
    removed = true;
  }
  if (removed) return syncDir(directory);
  return {};
}

Status syncDir(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failErrno("open " + directory);
  FdGuard guard{fd};
  if (::fsync(fd) != 0) return failErrno("sync " + directory);
  return {};
}

InstallationLock::InstallationLock(InstallationLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstallationLock& InstallationLock::operator=(InstallationLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void InstallationLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

Result<InstallationLock> installationLock(const std::string& root) {
  auto path = safePath(root, "install.lock", false);
  if (!path) return std::unexpected(path.error());
  int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failErrno("open " + *path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return fail(std::string(kInstallationLockHeld));
  }
  return InstallationLock(fd);
}

Status checkSpace(const std::string& path, uint64_t neededBytes) {
  struct statvfs stats{};
  if (::statvfs(path.c_str(), &stats) != 0) return failErrno("statfs " + path);
  const unsigned __int128 available = static_cast<unsigned __int128>(stats.f_bavail) * stats.f_frsize;
  if (available >= neededBytes) return {};
  return fail("not enough free space");
}

void removeEmptyDirs(const std::string& directory) {
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> children;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string child = directory + "/" + std::string(name);
    struct stat status{};
    // Only real directories are descended into; a link to a directory is an entry like any file.
    if (::lstat(child.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) children.push_back(std::move(child));
  }
  ::closedir(listing);
  for (const std::string& child : children) removeEmptyDirs(child);
  ::rmdir(directory.c_str());
}

}  // namespace bootstrap::records
