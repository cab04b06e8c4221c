/*
 * Writes fixture files either straight onto the host file system with POSIX calls or through a
 * PrivateRoot, behind one FileTree interface. On the host, missing parents are created first,
 * bytes are written in full, and owner and mode are then applied on the open descriptor.
 * readHostFile reads a whole file and backs HostTree::copy.
 */
#include "support/file_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace test_support {

using foundation::fail;
using foundation::failErrno;
using foundation::Result;
using foundation::Status;

namespace {

Status makeParents(const std::string& path) {
  // The search starts at index 1 so a leading slash yields no empty prefix; for "/a/b/c" it makes
  // "/a" and "/a/b" and leaves "c" to the caller.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    // EEXIST is accepted, so parents that already exist keep whatever owner and mode they have.
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return failErrno("mkdir " + prefix);
  }
  return {};
}

Status ownAndMode(int fd, const std::string& path, Identity owner, mode_t mode) {
  // The owner is changed only when running as effective root; the mode is applied in both cases.
  if (::geteuid() == 0 && ::fchown(fd, owner.uid, owner.gid) != 0) return failErrno("chown " + path);
  if (::fchmod(fd, mode) != 0) return failErrno("chmod " + path);
  return {};
}

}  // namespace

Result<std::string> readHostFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failErrno("open " + path);
  std::string content;
  char chunk[1 << 16];
  ssize_t got = 0;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0) content.append(chunk, static_cast<size_t>(got));
  // errno is saved before close, because close could overwrite the value left by a failed read.
  const int saved = errno;
  ::close(fd);
  if (got < 0) return fail(foundation::Error::system(saved, "read " + path));
  return content;
}

Status HostTree::directory(const std::string& path, Identity owner, mode_t mode) {
  if (auto made = makeParents(path); !made) return made;
  // Made 0700 whatever mode was asked; the exact mode is then set through the descriptor, also for
  // a directory that already existed.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return failErrno("mkdir " + path);
  // O_NOFOLLOW makes the open fail when the final component is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failErrno("open " + path);
  auto status = ownAndMode(fd, path, owner, mode);
  ::close(fd);
  return status;
}

Status HostTree::file(const std::string& path, std::string_view bytes, Identity owner, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failErrno("create " + path);
  Status status;
  while (status && !bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    // An interrupted write is retried; a write of zero bytes is treated as a failure, so the loop
    // cannot spin without progress.
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      status = failErrno("write " + path);
      break;
    }
    // Short writes advance the view, so the loop ends only once every byte is out.
    bytes.remove_prefix(static_cast<size_t>(wrote));
  }
  // Owner and mode are set only after all bytes are written; on a write error the file keeps its
  // creation mode 0600.
  if (status) status = ownAndMode(fd, path, owner, mode);
  ::close(fd);
  return status;
}

Status HostTree::copy(const std::string& hostPath, const std::string& path, Identity owner, mode_t mode) {
  auto content = readHostFile(hostPath);
  if (!content) return std::unexpected(content.error());
  return file(path, *content, owner, mode);
}

Status PrivateRootTree::directory(const std::string& path, Identity owner, mode_t mode) {
  return root_.makeDirectory(path, owner, mode);
}

Status PrivateRootTree::file(const std::string& path, std::string_view bytes, Identity owner, mode_t mode) {
  return root_.writeFile(path, std::string(bytes), owner, mode);
}

Status PrivateRootTree::copy(const std::string& hostPath, const std::string& path, Identity owner, mode_t mode) {
  return root_.copyFile(hostPath, path, owner, mode);
}

}  // namespace test_support
