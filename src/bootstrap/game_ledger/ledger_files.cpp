/*
 * Gives the ledger its file operations. Each path is checked for links first and then opened as a
 * folder descriptor, and reads, publications and replacements all work on names inside that
 * folder. Publication writes a temporary in a staging folder. The temporary's name comes from the
 * target's full path, so publishNew, replaceRecord and removeStalePublication all find the same
 * leftover after an interrupted run. Principals are "uid:N" strings. Private access is granted and
 * checked through the platform folder calls together with an account lookup.
 */
#include "bootstrap/game_ledger/ledger_files_internal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>

#include "foundation/faults/fault_point.hpp"
#include "foundation/paths/lexical.hpp"
#include "platform/private_folder_access.hpp"

namespace bootstrap::game_ledger::detail {

using foundation::Error;
using foundation::fail;
using foundation::failErrno;
namespace paths = foundation::paths;

// Checks the whole path for links, cleans it, then opens its parent as a folder; the entry is that
// folder paired with the base name.
Result<files::Entry> linkFreeEntry(const std::string& path) {
  if (auto clear = signed_programs::programNoLinks(path); !clear) return std::unexpected(clear.error());
  const std::string cleaned = paths::clean(path);
  auto folder = signed_programs::programFolder(paths::dir(cleaned));
  if (!folder) return std::unexpected(folder.error());
  return files::Entry{std::move(*folder), paths::base(cleaned)};
}

Result<files::Folder> linkFreeFolder(const std::string& path) {
  if (auto clear = signed_programs::programNoLinks(path); !clear) return std::unexpected(clear.error());
  return signed_programs::programFolder(path);
}

Result<std::optional<ReadFile>> readWithStatus(const files::Entry& entry, size_t limit) {
  auto file = entry.folder.openForReading(entry.name);
  if (!file) {
    // A missing file is a value, not an error; any other open failure propagates.
    if (file.error().notFound()) return std::optional<ReadFile>();
    return std::unexpected(file.error());
  }
  // The hint never exceeds limit + 1: a 1 MB file read under limit 4096 gets a hint of 4097, while
  // the read itself stays bounded by limit.
  const size_t hint = static_cast<size_t>(std::min<off_t>(file->status.st_size, static_cast<off_t>(limit) + 1));
  auto bytes = files::readBounded(file->fd.get(), limit, hint, entry.path());
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<ReadFile>(ReadFile{std::move(*bytes), file->status});
}

Result<std::optional<std::string>> readIfPresent(const files::Entry& entry, size_t limit) {
  auto read = readWithStatus(entry, limit);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*read)->bytes));
}

namespace {

// The temporary of one target: the same name for every run that publishes
// that target, so whatever an interrupted run left is found and removed.
std::string temporaryName(const files::Folder& folder, std::string_view name) {
  // Builds the name from the first 32 hex characters of the SHA-256 of the target's full path,
  // with a leading dot and a ".publishing" suffix.
  return "." + kesraGameSHA(folder.pathOf(name)).substr(0, 32) + ".publishing";
}

// Removes what an interrupted publication of the same target left.
Status removeStaleTemporary(const files::Folder& staging, const std::string& temporary) {
  auto status = staging.status(temporary);
  if (!status) {
    if (status.error().notFound()) return {};
    return std::unexpected(status.error());
  }
  if (!S_ISREG(status->st_mode)) return fail("unknown Kesra publication temporary retained");
  // Removal is tied to the file id just read, so a file swapped in after the status is not
  // removed; the staging sync makes the removal durable.
  if (auto removed = staging.removeFileIfSame(temporary, files::FileId::of(*status)); !removed) return removed;
  return staging.sync();
}

// Writes the temporary whole and durable, with its final mode.
Status writeTemporary(const files::Folder& staging, const std::string& temporary, std::string_view bytes,
                      mode_t mode) {
  // Exclusive creation fails if the name exists, which is why callers clear a stale temporary
  // first; mode 0600 holds until the bytes are written.
  auto created = staging.createExclusive(temporary, 0600);
  if (!created) return std::unexpected(created.error());
  const std::string shown = staging.pathOf(temporary);
  std::optional<Error> failure;
  if (auto written = files::writeAll(created->get(), bytes, shown); !written) failure = written.error();
  // The final mode is set only after the bytes are written. Each step runs only if all earlier
  // ones succeeded, and the first error is kept; a failed temporary is removed, ignoring that
  // removal's own error.
  if (!failure && ::fchmod(created->get(), mode) != 0) failure = Error::fromErrno("chmod " + shown);
  if (!failure && ::fsync(created->get()) != 0) failure = Error::fromErrno("sync " + shown);
  if (auto closed = created->close(shown); !closed && !failure) failure = closed.error();
  if (failure) {
    (void)staging.removeFile(temporary);
    return fail(std::move(*failure));
  }
  return {};
}

Status dropTemporary(const files::Folder& staging, const std::string& temporary) {
  if (auto removed = staging.removeFile(temporary); !removed) return removed;
  return staging.sync();
}

}  // namespace

Status removeStalePublication(const files::Folder& folder, std::string_view name, const files::Folder& staging) {
  return removeStaleTemporary(staging, temporaryName(folder, name));
}

// Order matters. It clears a leftover and confirms the name is absent, answering false without
// writing if it exists. Then it writes the temporary and hard-links it to the name, which never
// replaces. Either way the temporary is then dropped and staging synced.
Result<bool> publishNew(const files::Folder& folder, std::string_view name, std::string_view bytes, mode_t mode,
                        const files::Folder& staging) {
  const std::string temporary = temporaryName(folder, name);
  if (auto cleared = removeStaleTemporary(staging, temporary); !cleared) return std::unexpected(cleared.error());
  if (auto existing = folder.status(name); existing || !existing.error().notFound()) {
    if (existing) return false;
    return std::unexpected(existing.error());
  }
  if (auto written = writeTemporary(staging, temporary, bytes, mode); !written) {
    return std::unexpected(written.error());
  }
  foundation::faults::reach(("kesra-publication-staged:" + std::string(name)).c_str());
  auto linked = staging.link(temporary, folder, name);
  // EEXIST means the name appeared after the check above; it is reported as false rather than as
  // an error.
  if (!linked && linked.error().systemNumber() != EEXIST) return std::unexpected(linked.error());
  foundation::faults::reach(("kesra-publication-linked:" + std::string(name)).c_str());
  // The target folder is synced only when this run made the link, so the new name survives a
  // crash.
  if (linked) {
    if (auto synced = folder.sync(); !synced) return std::unexpected(synced.error());
  }
  if (auto dropped = dropTemporary(staging, temporary); !dropped) return std::unexpected(dropped.error());
  return linked.has_value();
}

// Unlike publishNew, the rename replaces any record at the name; the target folder is synced for
// the new entry, and staging for the temporary that left it.
Status replaceRecord(const files::Folder& folder, std::string_view name, std::string_view bytes, mode_t mode,
                     const files::Folder& staging) {
  const std::string temporary = temporaryName(folder, name);
  if (auto cleared = removeStaleTemporary(staging, temporary); !cleared) return cleared;
  if (auto written = writeTemporary(staging, temporary, bytes, mode); !written) return written;
  if (auto renamed = staging.rename(temporary, folder, name); !renamed) return renamed;
  if (auto synced = folder.sync(); !synced) return synced;
  return staging.sync();
}

std::string principalOf(uid_t uid) { return "uid:" + std::to_string(uid); }

// Accepts only the form principalOf writes: "uid:", then 1 to 10 digits with no leading zero
// unless the value is "0", and a value of at most 0xffffffff. "uid:501" gives 501; "uid:0501" and
// "uid:4294967296" give nothing.
std::optional<uid_t> uidOf(std::string_view principal) {
  constexpr std::string_view kPrefix = "uid:";
  if (!principal.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = principal.substr(kPrefix.size());
  if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > 0xffffffffu) return std::nullopt;
  return static_cast<uid_t>(value);
}

Status applyPrivateAccess(const files::Folder& folder, std::string_view principal) {
  if (auto name = kesraGameMacUser(principal); !name) return std::unexpected(name.error());
  // uidOf cannot be empty here, because the account lookup above already fails for any principal
  // it refuses.
  if (auto granted = platform::grantPrivateFolderAccess(folder, *uidOf(principal)); !granted) return granted;
  return verifyPrivateAccess(folder, principal);
}

Status verifyPrivateAccess(const files::Folder& folder, std::string_view principal) {
  // An unparsable principal queries user 0 here, but the account lookup below then fails unless
  // the mode already differed.
  auto access = platform::privateFolderAccess(folder, uidOf(principal).value_or(0));
  if (access && *access == platform::PrivateFolderAccess::modeDiffers) return fail("Kesra private Mac directory differs");
  if (auto name = kesraGameMacUser(principal); !name) return std::unexpected(name.error());
  if (!access) return fail("Kesra private Mac access unavailable");
  if (*access != platform::PrivateFolderAccess::exact) return fail("Kesra private Mac access differs; retained");
  return {};
}

Result<bool> folderEmpty(const files::Folder& folder) {
  auto names = folder.list(1);
  if (!names) return std::unexpected(names.error());
  return names->empty();
}

}  // namespace bootstrap::game_ledger::detail
