// Moving the wrapper to new members: everything new and a copy of everything
// old is staged and made durable, the journal is written, and only then are
// the members renamed into place and the record replaced. Recovery finishes
// or rolls back from any point of this.

#include <sys/stat.h>
#include <unistd.h>

#include "bootstrap/app_wrapper/wrapper_internal.hpp"
#include "bootstrap/records/records.hpp"
#include "foundation/crypto/random.hpp"
#include "foundation/faults/fault_point.hpp"
#include "foundation/paths/lexical.hpp"

namespace bootstrap::app_wrapper::detail {

using bundles::File;
using foundation::fail;
using foundation::failErrno;
namespace paths = foundation::paths;

namespace {

// A fixed 1,048,576 bytes (1 MiB) is added to the space estimate, so the free-space check asks for
// headroom beyond the staged and copied bytes.
constexpr uint64_t kSpaceMargin = 1'048'576;

// Searches the record's files by exact relative path. A member the record does not list gives
// nullopt, and wrapperMatches treats nullopt as matching only absent bytes.
std::optional<File> entryFor(const MacShortcut& record, std::string_view path) {
  for (const File& file : record.files) {
    if (file.path == path) return file;
  }
  return std::nullopt;
}

// Copies the text byte for byte so that a whole record can be held in the journal's Bytes fields.
foundation::json::Bytes toBytes(std::string_view text) {
  return foundation::json::Bytes(std::vector<uint8_t>(text.begin(), text.end()));
}

// Until the journal is in place, nothing but this run knows the work folder,
// and no recovery would ever look for it: a refresh that stops before then
// takes away the staging files it wrote and the folder, and returns its own
// error. Whatever cannot be removed stays, as it would have anyway.
Status discardStaging(const std::string& installation, const std::string& work, size_t members, Status failure) {
  auto folder = foundation::files::Folder::open(installation);
  if (!folder) return failure;
  // Staging is cleaned up only when the journal is reported as not found. If a journal exists, or
  // its state cannot be learned, everything stays for recovery and the original failure is
  // returned.
  if (auto journal = folder->status(kWrapperJournal); journal || !journal.error().notFound()) return failure;
  // Removes old-i and new-i for every index below members, including ones never written. Removal
  // errors are ignored, and then the work folder itself is removed.
  for (size_t i = 0; i < members; ++i) {
    for (const char* kind : {"old-", "new-"}) {
      (void)foundation::files::removeIfPresent(paths::join(work, kind + std::to_string(i)));
    }
  }
  (void)foundation::files::removeIfPresent(work, true);
  return failure;
}

}  // namespace

Status refreshMacWrapper(const std::string& installation, std::string_view name, const std::vector<Staged>& staged,
                         const MacShortcut& next, const std::string& home) {
  // Recovery runs first so that an earlier interrupted refresh is settled before the current
  // record is read as the starting point.
  if (auto recovered = recoverMacWrapper(installation, home); !recovered) return recovered;

  // The record is serialised once, with a trailing newline. These exact bytes are compared with
  // the current record, stored in the journal and finally written.
  const std::string nextBytes = foundation::json::encode(next) + "\n";
  auto nextRecord = wrapperRecord(nextBytes, installation, name, home);
  if (!nextRecord) return std::unexpected(nextRecord.error());
  // staged and next.files are paired by index, so their counts must agree.
  if (staged.size() != next.files.size()) return fail("wrapper source bytes differ");
  const std::string recordPath = paths::join(installation, kShortcutRecord);
  // A missing record reads as empty bytes, which wrapperRecord turns into an empty MacShortcut. On
  // a first creation, no swap has a before entry.
  auto currentFile = wrapperRead(recordPath, kRecordLimit);
  if (!currentFile) return std::unexpected(currentFile.error());
  auto current = wrapperRecord(currentFile->bytes, installation, name, home);
  if (!current) return std::unexpected(current.error());

  std::vector<WrapperSwap> swaps;
  std::vector<std::string> currentBytes;
  // unchanged starts true only when the record bytes are identical. It stays true only while every
  // member already holds after's bytes and mode.
  bool unchanged = currentFile->bytes == nextBytes;
  uint64_t needed = 0;
  for (size_t i = 0; i < next.files.size(); ++i) {
    const File& after = next.files[i];
    if (!wrapperMatches(staged[i].bytes, after)) return fail("wrapper source bytes differ");
    WrapperSwap swap{entryFor(*current, after.path), after};
    auto onDisk = wrapperCurrent(installation, swap.before, after);
    if (!onDisk) return std::unexpected(onDisk.error());
    // A file sitting at a path the current record does not list is not ours to replace, so the
    // refresh stops rather than overwrite it.
    if (!swap.before && onDisk->file.present()) return fail("unowned wrapper member preserved");
    unchanged = unchanged && onDisk->matchesAfter && onDisk->file.mode == after.mode;
    // Each member adds twice its new size plus twice its current size. For example, a 10,000-byte
    // new file over a 9,000-byte old one adds 38,000.
    needed += 2 * (static_cast<uint64_t>(after.size) + onDisk->file.bytes.size());
    currentBytes.push_back(std::move(onDisk->file.bytes));
    swaps.push_back(std::move(swap));
  }
  // When nothing differs, no folder, journal or record is written.
  if (unchanged) return {};
  if (auto space = records::checkSpace(installation, needed + kSpaceMargin); !space) return space;

  auto suffix = foundation::crypto::randomHex(8);
  if (!suffix) return std::unexpected(suffix.error());
  const std::string workName = std::string(kWorkPrefix) + *suffix;
  const std::string work = paths::join(installation, workName);
  // Mode 0700 keeps the work folder private to the account. mkdir fails rather than reuse an
  // existing folder of the same name.
  if (::mkdir(work.c_str(), 0700) != 0) return failErrno("mkdir " + work);
  // old-i holds a copy of the member's current bytes, written only when the record lists the
  // member. new-i holds its staged bytes. Each file is created exclusively and synced.
  for (size_t i = 0; i < swaps.size(); ++i) {
    const std::string index = std::to_string(i);
    if (swaps[i].before) {
      if (auto kept = wrapperWriteNew(paths::join(work, "old-" + index), currentBytes[i], swaps[i].before->mode);
          !kept) {
        return discardStaging(installation, work, swaps.size(), kept);
      }
    }
    if (auto fresh = wrapperWriteNew(paths::join(work, "new-" + index), staged[i].bytes, swaps[i].after.mode);
        !fresh) {
      return discardStaging(installation, work, swaps.size(), fresh);
    }
  }
  // The journal is written only after all staging is durable. After this point, failures return
  // without discarding the work folder, because the journal now names it for recovery.
  WrapperJournal journal{1, std::string(name), workName, toBytes(currentFile->bytes), toBytes(nextBytes), swaps};
  if (auto written = records::atomicJSONMode(paths::join(installation, kWrapperJournal), journal, 0600); !written) {
    return discardStaging(installation, work, swaps.size(), written);
  }

  // Each member is examined again just before its rename, so a member changed since the first
  // check stops the refresh with the journal in place.
  for (size_t j = 0; j < swaps.size(); ++j) {
    const File& after = swaps[j].after;
    if (auto onDisk = wrapperCurrent(installation, swaps[j].before, after); !onDisk) {
      return std::unexpected(onDisk.error());
    }
    auto destination = records::safePath(installation, after.path, true);
    if (!destination) return std::unexpected(destination.error());
    const std::string stagedPath = paths::join(work, "new-" + std::to_string(j));
    auto stagedFile = wrapperRead(stagedPath, kMemberLimit);
    if (!stagedFile) return std::unexpected(stagedFile.error());
    // The staged copy has sat on disk since staging, so its size, digest and mode are checked
    // against after once more.
    if (!stagedFile->present() || !wrapperMatches(stagedFile->bytes, after)) {
      return fail("wrapper staging bytes changed; preserved");
    }
    if (stagedFile->mode != after.mode) return fail("wrapper staging permissions changed; preserved");
    // The rename consumes new-j, while old-j stays in the work folder.
    if (auto placed = foundation::files::renameDurably(stagedPath, *destination); !placed) return placed;
    foundation::faults::reach(("wrapper-refresh-renamed-" + std::to_string(j)).c_str());
  }

  auto recordNow = wrapperRead(recordPath, kRecordLimit);
  if (!recordNow) return std::unexpected(recordNow.error());
  // If the record was changed by anything else since it was first read, the refresh stops and
  // leaves the journal in place.
  if (recordNow->bytes != currentFile->bytes) return fail("shortcut record changed during refresh");
  if (auto written = records::atomicRecordBytes(recordPath, nextBytes, 0600); !written) return written;
  foundation::faults::reach("wrapper-refresh-recorded");
  // The refresh's result is that of a second recovery pass, run while the journal is still in
  // place.
  return recoverMacWrapper(installation, home);
}

}  // namespace bootstrap::app_wrapper::detail
