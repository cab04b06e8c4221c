// The personal state lock "update.lock": taken by exclusive creation, so it is
// a refusal and never a wait. The lock record is written whole into a
// temporary file beside it and then linked to the lock's name, so the lock is
// absent or complete: a crash can never leave an empty or partial lock that no
// run may remove. A lock left by a crashed run is removed only by a run of the
// same operation and reservation once its process is gone.

#include <sys/stat.h>
#include <unistd.h>

#include "bootstrap/game_ledger/game_ledger.hpp"
#include "bootstrap/game_ledger/ledger_files_internal.hpp"
#include "foundation/crypto/random.hpp"
#include "foundation/faults/fault_point.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/patterns/patterns.hpp"
#include "platform/local_time.hpp"

namespace bootstrap::game_ledger {

using foundation::Error;
using foundation::fail;
namespace files = foundation::files;
namespace paths = foundation::paths;

namespace {

constexpr std::string_view kLockName = "update.lock";
constexpr std::string_view kTemporaryPrefix = "update.lock.";
constexpr std::string_view kTemporarySuffix = ".new";

bool isTemporaryName(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return false;
  const std::string_view middle =
      name.substr(kTemporaryPrefix.size(), name.size() - kTemporaryPrefix.size() - kTemporarySuffix.size());
  return foundation::patterns::isLowerHex(middle, 24);
}

// A lock record of this very write (operation and reservation) whose process
// is gone or now another process: what a crashed run of the write left.
bool staleOwnRecord(const KesraGameJournal& journal, std::string_view bytes, std::string_view operation,
                    std::string_view reservation, bool& decoded) {
  KesraGameStateLock lock;
  decoded = bytes.size() <= kSmallRecordLimit && decodeKesraGameRecord(bytes, lock) && lock.schema == 1 &&
            lock.writerProtocol == 2 && lock.operationId == operation && lock.reservationId == reservation &&
            lock.pid > 0 && !lock.identity.empty() && !lock.osPrincipal.empty();
  if (!decoded) return false;
  auto observed = journal.observe(lock.pid);
  if (!observed) return observed.error().is(kKesraProcessGone);
  return observed->principal != lock.osPrincipal || observed->identity != lock.identity;
}

// Temporaries of this write left by a run that crashed between writing one
// and linking it are removed; anything else is left alone.
void removeOwnStaleTemporaries(const KesraGameJournal& journal, const files::Folder& folder,
                               std::string_view operation, std::string_view reservation) {
  auto names = folder.list();
  if (!names) return;
  for (const std::string& name : *names) {
    if (!isTemporaryName(name)) continue;
    auto read = detail::readWithStatus(files::Entry{folder, name}, kSmallRecordLimit);
    bool decoded = false;
    if (!read || !*read || !staleOwnRecord(journal, (*read)->bytes, operation, reservation, decoded)) continue;
    (void)folder.removeFileIfSame(name, files::FileId::of((*read)->status));
  }
}

// Writes the record into a fresh temporary and links it to the lock's name.
// Answers the lock's status, or std::nullopt when a lock exists already.
Result<std::optional<struct stat>> createLock(const files::Folder& folder, std::string_view bytes) {
  auto suffix = foundation::crypto::randomHex(12);
  if (!suffix) return std::unexpected(suffix.error());
  const std::string temporary = std::string(kTemporaryPrefix) + *suffix + std::string(kTemporarySuffix);
  auto created = folder.createExclusive(temporary, 0600);
  if (!created) return std::unexpected(created.error());
  const std::string shown = folder.pathOf(temporary);
  std::optional<Error> failure;
  struct stat status{};
  if (auto written = files::writeAll(created->get(), bytes, shown); !written) failure = written.error();
  if (!failure && ::fchmod(created->get(), 0600) != 0) failure = Error::fromErrno("chmod " + shown);
  if (!failure && ::fsync(created->get()) != 0) failure = Error::fromErrno("sync " + shown);
  if (!failure && ::fstat(created->get(), &status) != 0) failure = Error::fromErrno("fstat " + shown);
  if (auto closed = created->close(shown); !closed && !failure) failure = closed.error();
  if (failure) {
    (void)folder.removeFile(temporary);
    return fail(std::move(*failure));
  }
  foundation::faults::reach("kesra-lock-written");
  auto linked = folder.link(temporary, folder, kLockName);
  if (linked) foundation::faults::reach("kesra-lock-linked");
  auto removed = folder.removeFile(temporary);
  if (!linked) {
    if (linked.error().systemNumber() == EEXIST) return std::optional<struct stat>();
    return std::unexpected(linked.error());
  }
  if (!removed) return std::unexpected(removed.error());
  if (auto synced = folder.sync(); !synced) return std::unexpected(synced.error());
  return std::optional<struct stat>(status);
}

}  // namespace

Result<std::function<Status()>> KesraGameJournal::lockPersonalState(const std::string& operation,
                                                                    const std::string& reservation) const {
  if (!foundation::patterns::isUuidV4(operation) || !foundation::patterns::isUuidV4(reservation)) {
    return fail("Kesra state lock scope differs");
  }
  const std::string path = paths::join(scope.personalPaths.metadataRoot, kLockName);
  if (auto clear = signed_programs::programNoLinks(path); !clear) return std::unexpected(clear.error());
  auto own = observe(::getpid());
  if (!own) return std::unexpected(own.error());
  KesraGameStateLock lock;
  lock.schema = 1;
  lock.started = platform::localRfc3339(now());
  lock.pid = ::getpid();
  lock.identity = own->identity;
  lock.osPrincipal = own->principal;
  lock.writerProtocol = 2;
  lock.operationId = operation;
  lock.reservationId = reservation;
  const std::string bytes = kesraGameRecordBytes(lock);

  auto entry = detail::linkFreeEntry(path);
  if (!entry) return std::unexpected(entry.error());
  const files::Folder& folder = entry->folder;
  removeOwnStaleTemporaries(*this, folder, operation, reservation);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto created = createLock(folder, bytes);
    if (!created) return std::unexpected(created.error());
    if (*created) {
      const struct stat status = **created;
      return std::function<Status()>([path, status, bytes] { return removeKesraGameOwnLock(path, status, bytes); });
    }
    auto existing = detail::readWithStatus(*entry, kSmallRecordLimit);
    if (!existing) return std::unexpected(existing.error());
    if (!*existing) continue;  // removed meanwhile: try again
    bool decoded = false;
    const bool stale = staleOwnRecord(*this, (*existing)->bytes, operation, reservation, decoded);
    if (!decoded) return fail("Existing Kesra writer lock retained");
    if (!stale) return fail("Kesra state writer is active or unconfirmed");
    if (auto removed = removeKesraGameOwnLock(path, (*existing)->status, (*existing)->bytes); !removed) {
      return std::unexpected(removed.error());
    }
  }
  return fail("Kesra state lock changed during recovery");
}

Status removeKesraGameOwnLock(const std::string& path, const struct stat& status, std::string_view bytes) {
  auto entry = detail::linkFreeEntry(path);
  if (!entry) return std::unexpected(entry.error());
  const files::FileId expected = files::FileId::of(status);
  auto current = entry->folder.status(entry->name);
  if (!current || !S_ISREG(current->st_mode) || files::FileId::of(*current) != expected) {
    return fail("Kesra state lock replaced; retained");
  }
  auto read = detail::readWithStatus(*entry, kSmallRecordLimit);
  if (!read || !*read || files::FileId::of((*read)->status) != expected) {
    return fail("Kesra state lock replaced; retained");
  }
  if ((*read)->bytes != bytes) return fail("Kesra state lock changed; retained");
  if (auto removed = entry->folder.removeFileIfSame(entry->name, expected); !removed) {
    if (removed.error().is(files::kChanged)) return fail("Kesra state lock replaced; retained");
    return removed;
  }
  return entry->folder.sync();
}

}  // namespace bootstrap::game_ledger
