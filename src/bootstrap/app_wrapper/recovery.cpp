// Recovery of an interrupted wrapper refresh: a complete new or old state is
// only cleaned up; a mix is rolled back to the old state from the backups in
// the work directory, never forward. Anything that is neither is left alone
// and reported.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "bootstrap/app_wrapper/wrapper_internal.hpp"
#include "bootstrap/records/records.hpp"
#include "foundation/paths/lexical.hpp"

namespace bootstrap::app_wrapper {

using bundles::File;
using foundation::fail;
using foundation::failErrno;
namespace files = foundation::files;
namespace paths = foundation::paths;

namespace detail {
namespace {

// Holds the decoded journal, the previous and next shortcut record bytes as strings for
// byte-for-byte comparison, and the work directory's full path.
struct Journal {
  WrapperJournal record;
  std::string previousBytes;
  std::string nextBytes;
  std::string work;  // path of the work directory
};

std::string text(const foundation::json::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// ^\.wrapper-refresh-[a-zA-Z0-9]{6,32}$
bool validWorkName(std::string_view name) {
  // The tail after the prefix must be 6 to 32 ASCII letters or digits; a 5-character tail or one
  // containing '-' is rejected.
  if (!name.starts_with(kWorkPrefix)) return false;
  const std::string_view tail = name.substr(kWorkPrefix.size());
  if (tail.size() < 6 || tail.size() > 32) return false;
  for (char c : tail) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::optional<File> entryFor(const MacShortcut& record, std::string_view path) {
  for (const File& file : record.files) {
    if (file.path == path) return file;
  }
  return std::nullopt;
}

// wrapperValidate: the journal, both records and the work directory agree.
Result<Journal> wrapperValidate(const std::string& installation, const std::string& journalBytes,
                                const std::string& home) {
  Journal journal;
  WrapperJournal& record = journal.record;
  // The journal is accepted only with schema 1, a valid native name, a valid work name and exactly
  // three members.
  if (!foundation::json::decode(journalBytes, record) || record.schema != 1 || !bundles::nativeLabel(record.name) ||
      !validWorkName(record.work) || record.members.size() != 3) {
    return fail("invalid wrapper recovery journal");
  }
  journal.previousBytes = text(record.previousRecord);
  journal.nextBytes = text(record.nextRecord);
  // Both records are checked with wrapperRecord. Empty previous bytes stand for "no wrapper
  // before"; the next record must list exactly three files.
  auto previous = wrapperRecord(journal.previousBytes, installation, record.name, home);
  if (!previous) return std::unexpected(previous.error());
  auto next = wrapperRecord(journal.nextBytes, installation, record.name, home);
  if (!next) return std::unexpected(next.error());
  if (next->files.size() != 3) return fail("missing next wrapper record");
  std::vector<std::string> seen;
  // Each member's after must equal the next record's entry for its path, and no path may appear
  // twice, so with three members and three files the members cover the next record exactly. Before
  // must be present exactly when the previous record has that path, and must equal its entry.
  for (const WrapperSwap& swap : record.members) {
    const auto expected = entryFor(*next, swap.after.path);
    if (!expected || *expected != swap.after ||
        std::find(seen.begin(), seen.end(), swap.after.path) != seen.end()) {
      return fail("wrapper journal differs from next record");
    }
    seen.push_back(swap.after.path);
    const auto old = entryFor(*previous, swap.after.path);
    if (old.has_value() != swap.before.has_value() || (old && *old != *swap.before)) {
      return fail("wrapper journal differs from previous record");
    }
  }
  journal.work = paths::join(installation, record.work);
  struct stat status{};
  // lstat does not follow links, so a symlink at the work path counts as a non-directory and is
  // refused. An absent work directory is accepted.
  if (::lstat(journal.work.c_str(), &status) == 0) {
    if (!S_ISDIR(status.st_mode)) return fail("invalid wrapper recovery workspace");
  } else if (errno != ENOENT) {
    return failErrno("lstat " + journal.work);
  }
  return journal;
}

// Staging names are the kind plus the member index, for example "old-0", inside the work
// directory.
std::string staging(const Journal& journal, std::string_view kind, size_t index) {
  return paths::join(journal.work, std::string(kind) + std::to_string(index));
}

// wrapperCleanup: every staging file is one the refresh or the rollback
// wrote; then they, the work directory and the journal go.
Status wrapperCleanup(const std::string& installation, const Journal& journal) {
  // Every staging file is checked before any is removed. A "new-" file must match after, and
  // "old-" and "restore-" files must match before; an absent file is skipped. A present file for a
  // member with no before blocks the cleanup.
  std::vector<std::string> removable;
  const auto& members = journal.record.members;
  for (size_t i = 0; i < members.size(); ++i) {
    struct Check {
      std::string path;
      std::optional<File> expected;
    };
    for (const Check& check : {Check{staging(journal, "new-", i), members[i].after},
                               Check{staging(journal, "old-", i), members[i].before},
                               Check{staging(journal, "restore-", i), members[i].before}}) {
      auto file = wrapperRead(check.path, kMemberLimit);
      if (!file) return std::unexpected(file.error());
      if (!file->present()) continue;
      if (!check.expected || !wrapperMatches(file->bytes, check.expected)) {
        return fail("changed wrapper staging file preserved");
      }
      removable.push_back(check.path);
    }
  }
  const std::string recordRestore = paths::join(journal.work, kRecordRestore);
  auto restore = wrapperRead(recordRestore, kRecordLimit);
  if (!restore) return std::unexpected(restore.error());
  if (restore->present()) {
    if (restore->bytes != journal.previousBytes) return fail("changed record staging file preserved");
    removable.push_back(recordRestore);
  }
  // The journal is removed only after the staging files and the work directory. An interruption
  // before that point leaves it in place for the next recovery.
  for (const std::string& path : removable) {
    if (auto removed = files::removeIfPresent(path); !removed) return removed;
  }
  if (auto removed = files::removeIfPresent(journal.work, true); !removed) return removed;
  if (auto removed = files::removeIfPresent(paths::join(installation, kWrapperJournal)); !removed) return removed;
  return records::syncDir(installation);
}

Status ensureWorkDirectory(const Journal& journal) { return files::makeFolders(journal.work, 0700); }

// Puts one member back to its old bytes (or removes a member that is new).
Status restoreMember(const std::string& installation, const Journal& journal, size_t j) {
  // A member with no before did not exist in the old state, so rolling back means removing
  // whatever is at its path.
  const WrapperSwap& swap = journal.record.members[j];
  if (!swap.before) {
    auto path = records::safePath(installation, swap.after.path, false);
    if (!path) return std::unexpected(path.error());
    if (auto removed = files::removeIfPresent(*path); !removed) return removed;
    return records::syncDir(paths::dir(*path));
  }
  const File& before = *swap.before;
  // The "old-" backup must still match before, and it is the only source for the restore file.
  auto backup = wrapperRead(staging(journal, "old-", j), kMemberLimit);
  if (!backup) return std::unexpected(backup.error());
  if (!backup->present() || !wrapperMatches(backup->bytes, before)) return fail("wrapper backup changed during recovery");
  const std::string restorePath = staging(journal, "restore-", j);
  auto restore = wrapperRead(restorePath, kMemberLimit);
  if (!restore) return std::unexpected(restore.error());
  // A restore file left by an earlier interrupted recovery is reused if it matches. Otherwise it
  // is written from the backup and read again so that its mode can be checked.
  if (restore->present()) {
    if (!wrapperMatches(restore->bytes, before)) return fail("changed restore staging file preserved");
  } else {
    if (auto written = wrapperWriteNew(restorePath, backup->bytes, before.mode); !written) return written;
    restore = wrapperRead(restorePath, kMemberLimit);
    if (!restore) return std::unexpected(restore.error());
  }
  if (restore->mode != before.mode) return fail("changed restore staging permissions preserved");
  // Only the failure of this call is used; it is repeated just before the rename.
  if (auto onDisk = wrapperCurrent(installation, swap.before, swap.after); !onDisk) {
    return std::unexpected(onDisk.error());
  }
  auto destination = records::safePath(installation, before.path, true);
  if (!destination) return std::unexpected(destination.error());
  // Moves the staged copy over the member in a single rename.
  return files::renameDurably(restorePath, *destination);
}

// The record must be exactly the previous or the next bytes. If it is already the previous bytes
// nothing is done, and empty previous bytes mean no record existed, so it is removed.
Status restoreRecord(const std::string& installation, const Journal& journal) {
  const std::string recordPath = paths::join(installation, kShortcutRecord);
  auto now = wrapperRead(recordPath, kRecordLimit);
  if (!now) return std::unexpected(now.error());
  if (now->bytes != journal.previousBytes && now->bytes != journal.nextBytes) {
    return fail("wrapper record changed during rollback");
  }
  if (now->bytes == journal.previousBytes) return {};
  if (journal.previousBytes.empty()) {
    if (auto removed = files::removeIfPresent(recordPath); !removed) return removed;
    return records::syncDir(installation);
  }
  // A non-empty previous record is staged in the work directory with mode 0600, reusing a matching
  // stage from an earlier attempt.
  if (auto work = ensureWorkDirectory(journal); !work) return work;
  const std::string restorePath = paths::join(journal.work, kRecordRestore);
  auto restore = wrapperRead(restorePath, kRecordLimit);
  if (!restore) return std::unexpected(restore.error());
  if (restore->present()) {
    if (restore->bytes != journal.previousBytes) return fail("changed record staging file preserved");
  } else if (auto written = wrapperWriteNew(restorePath, journal.previousBytes, 0600); !written) {
    return written;
  }
  // The record is read again just before the rename, and the rollback stops if it changed since
  // the first read.
  auto again = wrapperRead(recordPath, kRecordLimit);
  if (!again) return std::unexpected(again.error());
  if (again->bytes != now->bytes) return fail("wrapper record changed during restoration");
  return files::renameDurably(restorePath, recordPath);
}

}  // namespace
}  // namespace detail

Status recoverMacWrapper(const std::string& installation, const std::string& home) {
  using namespace detail;
  const std::string journalPath = paths::join(installation, kWrapperJournal);
  auto journalBytes = records::readRecordBytes(journalPath);
  if (!journalBytes) {
    // No journal means no refresh was interrupted, so there is nothing to recover.
    if (journalBytes.error().notFound()) return {};
    return std::unexpected(journalBytes.error());
  }
  auto journal = wrapperValidate(installation, *journalBytes, home);
  if (!journal) return std::unexpected(journal.error());

  auto record = wrapperRead(paths::join(installation, kShortcutRecord), kRecordLimit);
  if (!record) return std::unexpected(record.error());
  const bool atPrevious = record->bytes == journal->previousBytes;
  const bool atNext = record->bytes == journal->nextBytes;
  // A record that is neither the previous nor the next bytes is left untouched and reported.
  if (!atPrevious && !atNext) return fail("changed shortcut record preserved");

  const auto& members = journal->record.members;
  std::vector<CurrentMember> current;
  bool allAfter = true, allBefore = true;
  for (const WrapperSwap& swap : members) {
    auto onDisk = wrapperCurrent(installation, swap.before, swap.after);
    if (!onDisk) return std::unexpected(onDisk.error());
    allAfter = allAfter && onDisk->matchesAfter;
    allBefore = allBefore && onDisk->matchesBefore;
    current.push_back(std::move(*onDisk));
  }
  // Only a fully consistent state is cleaned up without rollback: the record at next with all
  // three members at after, or the record at previous with all at before. Any mix is rolled back.
  if ((atNext && allAfter) || (atPrevious && allBefore)) return wrapperCleanup(installation, *journal);

  // Every needed backup is verified before any member is changed, so a rollback never starts and
  // then finds a backup missing.
  for (size_t i = 0; i < members.size(); ++i) {
    if (!members[i].before) continue;
    auto backup = wrapperRead(staging(*journal, "old-", i), kMemberLimit);
    if (!backup) return std::unexpected(backup.error());
    if (!backup->present() || !wrapperMatches(backup->bytes, members[i].before)) {
      return fail("wrapper backup differs; recovery preserved");
    }
  }
  // Members already at before are skipped, and the record is restored only after all members.
  for (size_t j = 0; j < members.size(); ++j) {
    if (current[j].matchesBefore) continue;
    if (auto restored = restoreMember(installation, *journal, j); !restored) return restored;
  }
  if (auto restored = restoreRecord(installation, *journal); !restored) return restored;
  return wrapperCleanup(installation, *journal);
}

Status recoverMacWrapper(const std::string& installation) {
  struct stat status{};
  const std::string journal = paths::join(installation, kWrapperJournal);
  // The journal's existence is checked first, so the user database is consulted only when there is
  // something to recover.
  if (::lstat(journal.c_str(), &status) != 0) {
    if (errno == ENOENT) return {};
    return failErrno("lstat " + journal);
  }
  auto home = accountHome();
  if (!home) return std::unexpected(home.error());
  return recoverMacWrapper(installation, *home);
}

}  // namespace bootstrap::app_wrapper
