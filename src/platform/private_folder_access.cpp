// The private folder access as a POSIX ACL. The attribute's format is the
// kernel's: a 32-bit version (2), then entries of a 16-bit tag, 16-bit
// permissions and a 32-bit id, all little-endian, sorted by tag and id.

#include "platform/private_folder_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace platform {

using foundation::fail;
using foundation::failErrno;
using foundation::Result;
using foundation::Status;
namespace files = foundation::files;

namespace {

constexpr const char* kAccessAttribute = "system.posix_acl_access";
constexpr const char* kDefaultAttribute = "system.posix_acl_default";

constexpr uint16_t kUserObject = 0x01;
constexpr uint16_t kUser = 0x02;
constexpr uint16_t kGroupObject = 0x04;
constexpr uint16_t kMask = 0x10;
constexpr uint16_t kOther = 0x20;
constexpr uint32_t kNoId = 0xffffffff;
constexpr uint16_t kReadSearch = 04 | 01;
constexpr uint16_t kEverything = 04 | 02 | 01;

void appendLittle(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void appendEntry(std::string& out, uint16_t tag, uint16_t permissions, uint32_t id) {
  appendLittle(out, tag, 2);
  appendLittle(out, permissions, 2);
  appendLittle(out, id, 4);
}

// The exact attribute of the private access for `account`.
std::string privateAcl(uid_t account) {
  std::string acl;
  appendLittle(acl, 2, 4);
  appendEntry(acl, kUserObject, kEverything, kNoId);
  appendEntry(acl, kUser, kReadSearch, static_cast<uint32_t>(account));
  appendEntry(acl, kGroupObject, 0, kNoId);
  appendEntry(acl, kMask, kReadSearch, kNoId);
  appendEntry(acl, kOther, 0, kNoId);
  return acl;
}

// Attributes and modes are set on a descriptor opened for reading: a walk may
// have opened the folder only as a place.
Result<files::Fd> readableFolder(const files::Folder& folder) {
  files::Fd own(::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return failErrno("open " + folder.path());
  return own;
}

Status dropAttribute(int fd, const char* name, const std::string& shown) {
  if (::fremovexattr(fd, name) == 0 || errno == ENODATA) return {};
  return failErrno(std::string("remove ") + name + " of " + shown);
}

// The attribute's bytes; an empty text when the folder has none.
Result<std::string> readAttribute(int fd, const char* name, const std::string& shown) {
  std::string value(256, '\0');
  for (;;) {
    const ssize_t got = ::fgetxattr(fd, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<size_t>(got));
      return value;
    }
    if (errno == ENODATA) return std::string();
    if (errno != ERANGE || value.size() >= 65536) return failErrno(std::string("read ") + name + " of " + shown);
    value.resize(value.size() * 4);
  }
}

}  // namespace

Status grantPrivateFolderAccess(const files::Folder& folder, uid_t account) {
  auto own = readableFolder(folder);
  if (!own) return std::unexpected(own.error());
  const int fd = own->get();
  const std::string& shown = folder.path();
  if (auto dropped = dropAttribute(fd, kDefaultAttribute, shown); !dropped) return dropped;
  if (auto dropped = dropAttribute(fd, kAccessAttribute, shown); !dropped) return dropped;
  if (::fchmod(fd, 0700) != 0) return failErrno("chmod " + shown);
  const std::string acl = privateAcl(account);
  if (::fsetxattr(fd, kAccessAttribute, acl.data(), acl.size(), 0) != 0) {
    return failErrno(std::string("set ") + kAccessAttribute + " of " + shown);
  }
  return {};
}

Result<PrivateFolderAccess> privateFolderAccess(const files::Folder& folder, uid_t account) {
  auto own = readableFolder(folder);
  if (!own) return std::unexpected(own.error());
  const int fd = own->get();
  struct stat status{};
  if (::fstat(fd, &status) != 0) return failErrno("fstat " + folder.path());
  if (!S_ISDIR(status.st_mode)) return PrivateFolderAccess::modeDiffers;
  // 0700 alone (no entry yet) or 0750 (the entry's mask in the group bits).
  const mode_t bits = status.st_mode & 07777;
  if (bits != 0700 && bits != 0750) return PrivateFolderAccess::modeDiffers;
  auto access = readAttribute(fd, kAccessAttribute, folder.path());
  if (!access) return std::unexpected(access.error());
  auto defaults = readAttribute(fd, kDefaultAttribute, folder.path());
  if (!defaults) return std::unexpected(defaults.error());
  if (*access != privateAcl(account) || !defaults->empty()) return PrivateFolderAccess::entriesDiffer;
  return PrivateFolderAccess::exact;
}

}  // namespace platform
