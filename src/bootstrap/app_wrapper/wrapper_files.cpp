// Reading, matching and writing the wrapper's files, and its record.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "bootstrap/app_wrapper/wrapper_internal.hpp"
#include "bootstrap/records/records.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/patterns/patterns.hpp"
#include "platform/user_database.hpp"

namespace bootstrap::app_wrapper {

using bundles::File;
using foundation::fail;
using foundation::failErrno;
namespace files = foundation::files;
namespace paths = foundation::paths;

namespace detail {

// For example, "Notes" gives "Notes.app".
std::string wrapperDirectoryName(std::string_view name) { return std::string(name) + ".app"; }

std::array<std::string, 3> memberPaths(std::string_view name) {
  // All paths are relative to the installation. For name N: N.app/Contents/MacOS/ followed by
  // kExecutableName, N.app/Contents/Resources/icon.icns and N.app/Contents/Info.plist.
  const std::string contents = wrapperDirectoryName(name) + "/Contents/";
  return {contents + "MacOS/" + std::string(kExecutableName), contents + "Resources/icon.icns",
          contents + "Info.plist"};
}

namespace {

// A regular file of 1 to limit bytes, read without following links; a missing
// file gives no bytes; anything else is refused with `refused`.
Result<WrapperFile> readBounded(const std::string& path, size_t limit, std::string_view refused,
                                std::string_view grew) {
  auto entry = files::entryAt(path);
  // A failed entry lookup becomes the open failure, so a not-found parent counts as a missing
  // file, like a not-found file.
  auto file = entry ? entry->folder.openForReading(entry->name) : Result<files::OpenFile>(std::unexpected(entry.error()));
  if (!file) {
    if (file.error().notFound()) return WrapperFile{};
    if (file.error().is(files::kNotRegular)) return fail(std::string(refused));
    return std::unexpected(file.error());
  }
  const struct stat& status = file->status;
  // A zero-size file is refused as well, since empty bytes are what stand for an absent file.
  if (status.st_size < 1 || static_cast<size_t>(status.st_size) > limit) return fail(std::string(refused));
  auto bytes = files::readBounded(file->fd.get(), limit, static_cast<size_t>(status.st_size), path);
  if (!bytes) return std::unexpected(bytes.error());
  // st_size was already at most limit, so reading more than limit means the file grew after its
  // size was checked.
  if (bytes->size() > limit) return fail(std::string(grew));
  // Only the permission bits are kept, so the mode compares directly with recorded values such as
  // 0600.
  return WrapperFile{std::move(*bytes), status.st_mode & 07777};
}

}  // namespace

Result<WrapperFile> wrapperRead(const std::string& path, size_t limit) {
  return readBounded(path, limit, "unknown wrapper file preserved", "wrapper file grew");
}

Result<std::string> readWrapperSource(const std::string& path) {
  auto file = readBounded(path, kMemberLimit, "invalid bounded wrapper source", "invalid bounded wrapper source");
  if (!file) return std::unexpected(file.error());
  // Unlike members, a source must exist; a missing one is refused.
  if (!file->present()) return fail("invalid bounded wrapper source");
  return std::move(file->bytes);
}

bool wrapperMatches(std::string_view bytes, const std::optional<File>& record) {
  if (!record) return bytes.empty();
  // Both the byte count and the SHA-256 hex must equal the record's.
  return static_cast<int64_t>(bytes.size()) == record->size && foundation::crypto::sha256Hex(bytes) == record->sha256;
}

Status wrapperWriteNew(const std::string& path, std::string_view bytes, uint32_t mode) {
  auto entry = files::entryAt(path);
  if (!entry) return std::unexpected(entry.error());
  // Exclusive creation fails if anything is already at the path, so staging never overwrites.
  auto file = entry->folder.createExclusive(entry->name, mode & 07777);
  if (!file) return std::unexpected(file.error());
  // The mode is set again on the open descriptor, so the file ends with exactly mode & 07777.
  Status written = files::setMode(file->get(), mode & 07777, path);
  if (written) written = files::writeAll(file->get(), bytes, path);
  if (written) written = files::flushFile(file->get(), path);
  // A close error is reported only when the earlier steps succeeded, so the first error is the one
  // returned.
  if (auto closed = file->close(path); !closed && written) written = closed;
  if (!written) return written;
  // The directory is synced so that the new entry itself is durable.
  return entry->folder.sync();
}

Result<CurrentMember> wrapperCurrent(const std::string& installation, const std::optional<File>& before,
                                     const File& after) {
  auto path = records::safePath(installation, after.path, false);
  if (!path) return std::unexpected(path.error());
  auto file = wrapperRead(*path, kMemberLimit);
  if (!file) return std::unexpected(file.error());
  CurrentMember current{std::move(*file)};
  current.matchesBefore = wrapperMatches(current.file.bytes, before);
  current.matchesAfter = wrapperMatches(current.file.bytes, after);
  if (!current.matchesBefore && !current.matchesAfter) return fail("changed wrapper member preserved");
  if (current.file.present()) {
    // A present file needs the mode of a record whose bytes it matches. For example, bytes
    // matching after with mode 0644, when after.mode is 0600, are refused unless they also match
    // before with before's mode.
    const bool beforeMode = current.matchesBefore && before && current.file.mode == before->mode;
    const bool afterMode = current.matchesAfter && current.file.mode == after.mode;
    if (!beforeMode && !afterMode) return fail("changed wrapper permissions preserved");
  }
  return current;
}

Result<std::string> macApplicationLink(std::string_view name, const std::string& home) {
  if (auto label = bundles::nativeLabel(name); !label) return std::unexpected(label.error());
  const std::string applications = paths::join(home, "Applications");
  // Applications is created with 0700 when missing. lstat then requires a real directory, so a
  // symlink there is refused.
  if (auto made = files::makeFolders(applications, 0700); !made) return std::unexpected(made.error());
  struct stat status{};
  if (::lstat(applications.c_str(), &status) != 0) return failErrno("lstat " + applications);
  if (!S_ISDIR(status.st_mode)) return fail("existing Applications location preserved");
  return paths::join(applications, wrapperDirectoryName(name));
}

}  // namespace detail

Result<std::string> accountHome() {
  auto account = platform::lookupAccount(::getuid());
  // The home comes from the account database entry for the real user id. It must be absolute and
  // is cleaned lexically.
  if (!account || !paths::isAbsolute(account->home)) return fail("normal account home unavailable");
  return paths::clean(account->home);
}

Result<MacShortcut> wrapperRecord(std::string_view bytes, const std::string& installation, std::string_view name,
                                  const std::string& home) {
  // Size and name are checked before decoding. Empty bytes give a default record with no files,
  // which stands for a wrapper not yet created.
  if (bytes.size() > detail::kRecordLimit || !bundles::nativeLabel(name)) return fail("invalid bounded wrapper record");
  MacShortcut record;
  if (bytes.empty()) return record;
  if (!foundation::json::decode(bytes, record)) return fail("invalid wrapper record");
  const std::string wrapper = detail::wrapperDirectoryName(name);
  const std::string_view recordName = record.name.empty() ? detail::kLegacyName : std::string_view(record.name);
  // The name (or kLegacyName when empty), the target and the link path must be exactly those this
  // installation and home produce, with exactly three files.
  if (recordName != name || record.target != paths::join(installation, wrapper) ||
      record.path != paths::join(home, "Applications", wrapper) || record.files.size() != 3) {
    return fail("wrapper record ownership differs");
  }
  const auto members = detail::memberPaths(name);
  std::set<std::string> seen;
  for (const File& file : record.files) {
    const bool known = std::find(members.begin(), members.end(), file.path) != members.end();
    if (!known || file.isLink() || file.size < 1 || file.size > static_cast<int64_t>(detail::kMemberLimit) ||
        (file.mode != 0600 && file.mode != 0700) || !foundation::patterns::isDigest(file.sha256)) {
      return fail("invalid closed wrapper member");
    }
    // Three distinct known paths across three entries means each member appears exactly once.
    if (!seen.insert(file.path).second) return fail("duplicate wrapper member");
  }
  return record;
}

}  // namespace bootstrap::app_wrapper
