/*
 * Provides the primitives that bootstrap state is kept with. Event lines are encoded as JSON and
 * handed, under one mutex, to a replaceable sink. Digests are taken of regular files opened
 * without following a link. Relative paths are checked element by element through a FolderTree,
 * refusing links and badly formed elements. Record files are read with an 8 MiB bound, leftover
 * temporaries are removed, the exclusive installation lock is taken, free space is checked and
 * empty folders are pruned. The path-based digest and read functions split the path with fileEntry
 * and defer to their folder overloads. safePath and safeEntry share safeWalk and checkLast, and
 * installationLock is built from safeRoot and safeEntry.
 */
#include "bootstrap/records/records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/crypto/sha256.hpp"
#include "foundation/faults/fault_point.hpp"

namespace bootstrap::records {

using foundation::Error;
using foundation::fail;
using foundation::failErrno;

namespace files = foundation::files;

namespace {

// Guards both replacing the sink and calling it, so a line is never handed to a sink that is being
// swapped, and concurrent emits reach the sink one whole line at a time.
std::mutex gEventLock;

// The default sink; its write result is discarded because emit reports nothing to its caller.
void writeToStandardOutput(std::string_view line) {
  (void)files::writeAll(STDOUT_FILENO, line);  // events never fail towards the caller
}

// A function-local static, so the sink exists on first use whatever the order of static
// initialisation; it starts as the standard output writer.
EventSink& eventSink() {
  static EventSink sink = writeToStandardOutput;
  return sink;
}

// The folder and name of a file given by path; a path that ends in "/", "."
// or ".." names a folder, never a regular file, and is refused with
// `notRegular`.
Result<files::Entry> fileEntry(const std::string& path, std::string_view notRegular) {
  // entryAt splits the path into its folder and last name; only a kBadName error is turned into
  // the caller's message, and every other error passes through unchanged.
  auto entry = files::entryAt(path);
  if (!entry && entry.error().is(files::kBadName)) return fail(std::string(notRegular));
  return entry;
}

}  // namespace

void setEventSink(EventSink sink) {
  std::lock_guard lock(gEventLock);
  // An empty function restores the default, so the sink never holds an empty std::function, whose
  // call would throw bad_function_call.
  eventSink() = sink ? std::move(sink) : EventSink(writeToStandardOutput);
}

void emit(std::string_view event, EventFields fields) {
  // Set after the caller's fields, so it overwrites any field of theirs named "event"; fields is a
  // by-value copy, so the caller's map is untouched.
  fields["event"] = foundation::json::Value::string(std::string(event));
  std::string line = foundation::json::encode(fields);
  line += '\n';
  // Only the sink call is locked; encoding is done before taking the lock.
  std::lock_guard lock(gEventLock);
  eventSink()(line);
}

Result<std::string> digest(const files::OpenFile& file) {
  ::posix_fadvise(file.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // posix_fadvise is only a read-ahead hint for the whole file (offset 0, length 0), and its
  // result is ignored.
  auto sum = foundation::crypto::sha256Descriptor(file.fd.get());
  if (!sum) return std::unexpected(sum.error());
  return foundation::crypto::hex(*sum);
}

Result<std::string> digest(const files::Folder& folder, std::string_view name) {
  // Opened without following a link and proved regular before a byte is read.
  auto file = folder.openForReading(name);
  if (!file) {
    // Gives the same message that the path overload gives for a path naming a folder.
    if (file.error().is(files::kNotRegular)) return fail("regular file required");
    return std::unexpected(file.error());
  }
  return digest(*file);
}

Result<std::string> digest(const std::string& path) {
  auto entry = fileEntry(path, "regular file required");
  if (!entry) return std::unexpected(entry.error());
  return digest(entry->folder, entry->name);
}

namespace {

bool validRelative(std::string_view relative) {
  // Form only: non-empty, not absolute, at most 240 bytes, and no backslash, colon or NUL. The
  // explicit length 3 is needed because a plain C string would end at the NUL and never search for
  // it.
  return !relative.empty() && relative.front() != '/' && relative.size() <= 240 &&
         relative.find_first_of(std::string_view("\\:\0", 3)) == std::string_view::npos;
}

bool safeElement(std::string_view element) {
  // Refuses an empty element (from "a//b" or a trailing "/") and any element ending in '.' or ' ',
  // which covers "." and "..": "a/../b" fails at "..".
  return !element.empty() && element.back() != '.' && element.back() != ' ';
}

Error rootError(const Error& error) {
  // Only kNotFolder becomes "invalid root"; other errors are kept as they are.
  if (error.is(files::kNotFolder)) return Error("invalid root");
  return error;
}

// The element-by-element rules shared by safePath and safeEntry: every
// element is checked before the one after it is looked at; below a missing
// folder the remaining elements are only checked for their form. The result
// is the folder that holds the last element, or nothing when a folder on the
// way is missing.
Result<std::optional<files::Folder>> safeWalk(files::FolderTree& tree, std::string_view relative, bool create,
                                              std::string_view& last) {
  // The whole path's form is checked before anything on disk is touched.
  if (!validRelative(relative)) return fail("invalid relative path");
  std::optional<files::Folder> reached = tree.root();
  size_t start = 0;
  for (;;) {
    const size_t slash = relative.find('/', start);
    // For "a/b/c": "a" then "b" are opened as tree.folder("a") and tree.folder("a/b"), and "c"
    // becomes last with the folder a/b returned.
    const std::string_view element = relative.substr(start, slash == relative.npos ? slash : slash - start);
    if (!safeElement(element)) return fail("unsafe path");
    if (slash == relative.npos) {
      last = element;
      return reached;
    }
    if (reached) {
      // Each step asks the tree for the whole prefix up to this slash; folders created here get
      // mode 0700.
      auto next = tree.folder(relative.substr(0, slash), {.create = create, .mode = 0700});
      if (next) {
        reached = std::move(*next);
      } else if (next.error().is(files::kNotFolder)) {
        return fail("link in storage path");
      } else if (next.error().notFound() && !create) {
        reached.reset();
      } else {
        return std::unexpected(next.error());
      }
    }
    start = slash + 1;
  }
}

// The last element may be missing, but not a link.
Status checkLast(const files::Folder& folder, std::string_view name) {
  auto status = folder.status(name);
  // A missing last element is accepted; any other status error is returned.
  if (!status) return status.error().notFound() ? Status() : std::unexpected(status.error());
  // A regular file or a folder passes; only a link is refused.
  if (S_ISLNK(status->st_mode)) return fail("link in storage path");
  return {};
}

}  // namespace

Result<files::Folder> safeRoot(const std::string& root) {
  // A link or non-folder root yields kNotFolder and thus "invalid root".
  auto folder = files::Folder::openExact(root);
  if (!folder) return fail(rootError(folder.error()));
  return folder;
}

Result<std::string> safePath(files::FolderTree& tree, std::string_view relative, bool create) {
  std::string_view last;
  auto reached = safeWalk(tree, relative, create, last);
  if (!reached) return std::unexpected(reached.error());
  // The last element can only be examined when every folder above it was reached.
  if (*reached) {
    if (auto checked = checkLast(**reached, last); !checked) return std::unexpected(checked.error());
  }
  return tree.root().pathOf(relative);
}

Result<std::string> safePath(const std::string& root, std::string_view relative, bool create) {
  // Checked before the root is opened, so a bad relative path is reported ahead of any root error.
  if (!validRelative(relative)) return fail("invalid relative path");
  auto folder = safeRoot(root);
  if (!folder) return std::unexpected(folder.error());
  files::FolderTree tree(*folder);
  auto checked = safePath(tree, relative, create);
  if (!checked) return checked;
  // The result is built from root as written, adding '/' only when missing: "/r" or "/r/" with
  // "a/b" both give "/r/a/b".
  std::string path = root;
  if (path.empty() || path.back() != '/') path += '/';
  return path + std::string(relative);
}

Result<files::Entry> safeEntry(files::FolderTree& tree, std::string_view relative, bool create) {
  // With create false, safePath accepts a missing folder on the way, but tree.entry then fails for
  // it.
  if (auto checked = safePath(tree, relative, create); !checked) return std::unexpected(checked.error());
  // Every folder on the way was walked (and kept) by the checks.
  return tree.entry(relative);
}

Result<std::string> readRecordBytes(const files::Folder& folder, std::string_view name) {
  auto file = folder.openForReading(name);
  if (!file) {
    if (file.error().is(files::kNotRegular)) return fail("invalid record");
    return std::unexpected(file.error());
  }
  // A status size over 8,388,608 bytes is refused before any byte is read.
  if (static_cast<uint64_t>(file->status.st_size) > kMaxRecordBytes) return fail("invalid record");
  return readOpenRecord(file->fd.get(), static_cast<uint64_t>(file->status.st_size), folder.pathOf(name));
}

Result<std::string> readOpenRecord(int fd, uint64_t sizeAtStatus, const std::string& path) {
  // At most 8 MiB, whatever the file has grown to since its status.
  const size_t expected = static_cast<size_t>(std::min<uint64_t>(sizeAtStatus, kMaxRecordBytes));
  auto bytes = files::readBounded(fd, kMaxRecordBytes, expected, path);
  if (bytes && bytes->size() > kMaxRecordBytes) bytes->resize(kMaxRecordBytes);
  return bytes;
}

Result<std::string> readRecordBytes(const std::string& path) {
  // A path ending in "/", "." or ".." is refused as "invalid record".
  auto entry = fileEntry(path, "invalid record");
  if (!entry) return std::unexpected(entry.error());
  return readRecordBytes(entry->folder, entry->name);
}

Status atomicRecordBytes(const std::string& path, std::string_view bytes, mode_t mode) {
  return files::atomicWrite(path, bytes, mode);
}

namespace {

// "<record>.<24 lowercase hexadecimal digits>.new"
bool temporaryOf(std::string_view name, std::string_view record) {
  // "state.0123456789abcdef01234567.new" for record "state": the length must be exactly 5 + 1 + 24
  // + 4 = 34.
  constexpr size_t kDigits = 24;
  constexpr std::string_view kSuffix = ".new";
  if (name.size() != record.size() + 1 + kDigits + kSuffix.size() || !name.starts_with(record) ||
      name[record.size()] != '.' || !name.ends_with(kSuffix)) {
    return false;
  }
  for (char c : name.substr(record.size() + 1, kDigits)) {
    // Only lowercase digits pass; "ABC" in the middle makes the name a stranger that stays.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Status removeRecordTemporaries(const std::string& directory, std::span<const std::string_view> records) {
  auto folder = files::Folder::open(directory);
  if (!folder) return std::unexpected(folder.error());
  auto names = folder->list();
  if (!names) return std::unexpected(names.error());
  bool removed = false;
  for (const std::string& name : *names) {
    // A name matching none of the given records is left alone.
    if (std::none_of(records.begin(), records.end(), [&](std::string_view record) { return temporaryOf(name, record); })) {
      continue;
    }
    // Only a plain file is what an interrupted write leaves; anything else stays.
    auto status = folder->status(name);
    // An entry whose status cannot be read is skipped, not reported.
    if (!status || !S_ISREG(status->st_mode)) continue;
    // Removal happens only while the name still refers to the file just examined. An entry gone or
    // replaced since then is skipped, and any other error ends the call before the folder sync.
    auto gone = folder->removeFileIfSame(name, files::FileId::of(*status));
    if (!gone) {
      if (gone.error().notFound() || gone.error().is(files::kChanged)) continue;
      return gone;
    }
    removed = true;
  }
  // The folder is synced only when something was removed, which makes the removals durable.
  if (removed) return folder->sync();
  return {};
}

Status syncDir(const std::string& directory) { return files::syncFolder(directory); }

Result<InstallationLock> installationLock(const std::string& root) {
  auto folder = safeRoot(root);
  if (!folder) return std::unexpected(folder.error());
  files::FolderTree tree(*folder);
  // The lock file lives directly in root and must not be a link; safeEntry walks and checks it
  // with create false.
  auto entry = safeEntry(tree, "install.lock", false);
  if (!entry) return std::unexpected(entry.error());
  auto file = entry->folder.openForWriting(entry->name, true, true, 0600);
  if (!file) return std::unexpected(file.error());
  // tryTake yields an error, an empty value when another process holds the lock, or the lock
  // itself.
  auto lock = platform::AdvisoryLock::tryTake(std::move(*file), platform::LockMode::exclusive);
  if (!lock) return std::unexpected(lock.error());
  // The fixed text of kInstallationLockHeld lets callers tell a held lock apart from other
  // failures.
  if (!*lock) return fail(std::string(kInstallationLockHeld));
  return std::move(**lock);
}

Status checkSpace(const std::string& path, uint64_t neededBytes) {
  struct statvfs stats{};
  if (::statvfs(path.c_str(), &stats) != 0) return failErrno("statfs " + path);
  // Computed in 128 bits because blocks times fragment size can exceed 64 bits; f_bavail counts
  // blocks free to unprivileged users.
  const unsigned __int128 available = static_cast<unsigned __int128>(stats.f_bavail) * stats.f_frsize;
  if (available >= neededBytes) return {};
  return fail("not enough free space");
}

namespace {

void removeEmptyBelow(const files::Folder& folder) {
  auto names = folder.list();
  // Errors while listing or removing are ignored; pruning is best effort.
  if (!names) return;
  for (const std::string& name : *names) {
    // Only real folders are descended into; a link to a folder is an entry like any file.
    auto status = folder.status(name);
    if (!status || !S_ISDIR(status->st_mode)) continue;
    if (auto child = folder.walk(name)) {
      // Children go first, so a folder holding only empty folders becomes empty and is removed
      // too. removeFolder on a non-empty folder fails and the failure is ignored, so only empty
      // ones go.
      removeEmptyBelow(*child);
      (void)folder.removeFolder(name);
    }
  }
}

}  // namespace

void removeEmptyDirs(const std::string& directory) {
  auto folder = files::Folder::open(directory);
  if (!folder) return;
  // After its contents, the top folder is removed with rmdir, which only succeeds if it is now
  // empty; its result is ignored.
  removeEmptyBelow(*folder);
  ::rmdir(directory.c_str());
}

}  // namespace bootstrap::records
