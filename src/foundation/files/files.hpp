#pragma once
// Files reached through open descriptors.
//
// A program that acts inside folders someone else controls must not look a
// path up twice: whoever swaps a checked folder for a link between the check
// and the use redirects the use. So the work here is done on descriptors. A
// Folder is an open directory; everything done through it acts on one of its
// own entries, named by a single path element, and never follows a link at
// that entry. A walk opens a relative path below a folder without following a
// link at any element and hands back the folder it reached; from then on,
// swapping a folder on the way changes nothing about where the work happens.
//
// Errors are the operating system's, with the path in their text, except the
// few recognised by identity below. Paths kept in a Folder serve messages and
// the programs that are given paths; nothing here looks them up again.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.hpp"

namespace foundation::files {

// What should be a regular file is something else: a link, a folder, a FIFO...
extern const ErrorIdentity kNotRegular;
// A walk met a link, or something that is not a folder, where it needs a folder.
extern const ErrorIdentity kNotFolder;
// A name that is not one path element: empty, ".", "..", or holding "/" or NUL.
extern const ErrorIdentity kBadName;
// An entry is no longer the file it was checked to be; nothing was done to it.
extern const ErrorIdentity kChanged;
// A file is larger than the reader's limit.
extern const ErrorIdentity kTooLarge;
// A copy's source ended before the count of bytes to copy.
extern const ErrorIdentity kShortSource;

// An open descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  // Closes now and reports the close's own error (a late write error on some
  // file systems); `context` names the file in that error.
  Status close(std::string_view context);

 private:
  int fd_ = -1;
};

// Same device and inode: the same file.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  static FileId of(const struct stat& status) { return {status.st_dev, status.st_ino}; }
  friend bool operator==(const FileId&, const FileId&) = default;
};

// A regular file open for reading, with the status of what was opened.
struct OpenFile {
  Fd fd;
  struct stat status{};
};

// What a walk does about a missing folder on its way.
struct WalkOptions {
  bool create = false;  // make it, with `mode`, and go on
  mode_t mode = 0700;
  // New folders get exactly `mode` whatever the file creation mask, and are
  // flushed to stable storage with the folder that holds them.
  bool durable = false;
};

class Folder {
 public:
  // The folder at `path`, links on the way followed: for places the caller
  // trusts (its own home, a root it was given).
  static Result<Folder> open(const std::string& path);
  // The same, but the last element must itself be a folder, not a link to one
  // (kNotFolder otherwise).
  static Result<Folder> openExact(const std::string& path);

  const std::string& path() const;
  // The path of an entry, for messages and for programs that are given paths.
  std::string pathOf(std::string_view name) const;
  int fd() const;

  // Opens `relative` ("a/b/c") below this folder without following a link at
  // any element. A link or non-folder on the way is kNotFolder; a missing one
  // is the operating system's "does not exist" unless options.create.
  Result<Folder> walk(std::string_view relative, const WalkOptions& options = {}) const;

  // ---- one entry of this folder, never through a link at the entry
  // Its status; a link is reported as the link.
  Result<struct stat> status(std::string_view name) const;
  // Opened for reading without waiting on a FIFO, and proved a regular file
  // (kNotRegular otherwise) before anything is read.
  Result<OpenFile> openForReading(std::string_view name) const;
  // The whole content of a regular file of at most `limit` bytes (kTooLarge
  // otherwise), refused with kChanged when it is swapped, resized or modified
  // while it is read.
  Result<std::string> readWhole(std::string_view name, size_t limit) const;
  // A new file, which must not exist yet, open for writing (or reading and
  // writing) with permission bits `mode` as the creation mask allows.
  Result<Fd> createExclusive(std::string_view name, mode_t mode, bool readable = false) const;
  // An existing regular file (no link) open for writing, or for reading and
  // writing; with create, a missing one is made with `mode`.
  Result<Fd> openForWriting(std::string_view name, bool readable = false, bool create = false,
                            mode_t mode = 0600) const;
  Status makeFolder(std::string_view name, mode_t mode) const;
  Status makeLink(std::string_view target, std::string_view name) const;
  // The exact text of a link.
  Result<std::string> readLink(std::string_view name) const;
  // Renames an entry of this folder to `toName` in `to`, replacing what is
  // there.
  Status rename(std::string_view from, const Folder& to, std::string_view toName) const;
  // Renames or removes only while the entry is still the file `expected`
  // (its status read without following a link just before); otherwise
  // kChanged, and nothing happens.
  Status renameIfSame(std::string_view from, const FileId& expected, const Folder& to,
                      std::string_view toName) const;
  // Gives the file `from` of this folder a second name `toName` in `to` (same
  // file system). Never replaces: an existing `toName` is the system's
  // "file exists" error (EEXIST), so a record published this way appears
  // whole or not at all, and only once.
  Status link(std::string_view from, const Folder& to, std::string_view toName) const;
  Status removeFile(std::string_view name) const;
  Status removeFileIfSame(std::string_view name, const FileId& expected) const;
  Status removeFolder(std::string_view name) const;
  Status removeFolderIfSame(std::string_view name, const FileId& expected) const;

  // ---- the folder itself
  // Entry names in byte order, without "." and "..". With `most`, the
  // listing stops after that many names (the first the system hands out),
  // so a caller with a bound never reads a huge folder whole.
  Result<std::vector<std::string>> list(size_t most = static_cast<size_t>(-1)) const;
  // Flushes the folder's entries to stable storage.
  Status sync() const;
  // Replaces `name` by the bytes, atomically and durably: a fresh temporary
  // file beside it (name + "." + 24 random hexadecimal digits + ".new",
  // created exclusively, never through a link) is written, given `mode`,
  // flushed and renamed onto the name, and the folder is flushed. A failure
  // before the rename removes the temporary file and leaves the old content.
  Status writeAtomically(std::string_view name, std::string_view bytes, mode_t mode) const;

 private:
  struct State;
  explicit Folder(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  static Folder adopt(Fd fd, std::string path, bool readable);
  std::shared_ptr<const State> state_;
};

// An entry reached by a walk: the folder that holds it and its name there.
struct Entry {
  Folder folder;
  std::string name;
  std::string path() const { return folder.pathOf(name); }
};

// Walks below `root` to the folder that holds the last element of `relative`.
Result<Entry> walkToEntry(const Folder& root, std::string_view relative, const WalkOptions& options = {});
// The entry at a path whose folders the caller trusts (opened by path).
Result<Entry> entryAt(const std::string& path);

// Folders below one root, each walked once and kept open, for work on many
// entries of one tree. Safe to use from several threads.
class FolderTree {
 public:
  explicit FolderTree(Folder root) : root_(std::move(root)) {}
  const Folder& root() const { return root_; }
  // The folder at `relative` ("" is the root); options apply to the folders
  // not walked before.
  Result<Folder> folder(std::string_view relative, const WalkOptions& options = {});
  // The folder holding the last element of `relative`, and that element.
  Result<Entry> entry(std::string_view relative, const WalkOptions& options = {});

 private:
  Folder root_;
  std::mutex mutex_;
  std::map<std::string, Folder, std::less<>> opened_;
};

// ---- descriptors
// Reads from the descriptor's position to the end of the file, keeping at most
// limit + 1 bytes: a result longer than `limit` says there was more. Short
// reads and interruptions are dealt with. `sizeHint` (the size the caller
// expects, if known) sizes the first buffer; `context` names the file in errors.
Result<std::string> readBounded(int fd, size_t limit, size_t sizeHint = 0, std::string_view context = {});
// Reads from the descriptor's position in pieces of at most buffer.size()
// bytes, handing each to `consume`, to the end of the file or, when count is
// not negative, until `count` bytes are read. Interruptions are retried. The
// result is the count of bytes read: fewer than `count` when the file ended.
Result<int64_t> readEach(int fd, std::span<uint8_t> buffer, int64_t count,
                         const std::function<void(std::span<const uint8_t>)>& consume,
                         std::string_view context = {});
// Writes every byte; a write that makes no progress is "short write".
Status writeAll(int fd, std::string_view bytes, std::string_view context = {});
// Copies exactly `count` bytes from the source's position to the target's, in
// the kernel where it can; a source that ends early is kShortSource.
// afterChunk, when given, runs after each piece.
Status copyBytes(int source, int target, int64_t count, const std::function<void()>& afterChunk = {});
// Flushes a file's content to stable storage.
Status flushFile(int fd, std::string_view context);
// Sets a file's permission bits exactly, whatever the creation mask was.
Status setMode(int fd, mode_t mode, std::string_view context);

// ---- paths, for callers that hold paths
// The path made absolute against the working folder, cleaned.
Result<std::string> absolute(std::string_view path);
// The entry names of the folder at `path`, in byte order.
Result<std::vector<std::string>> listNames(const std::string& path);
// The exact text of the link at `path`.
Result<std::string> readLinkText(const std::string& path);
// Makes the folder at `path` and its missing parents with `mode`; folders that
// exist already are accepted.
Status makeFolders(const std::string& path, mode_t mode);
// Removes the file at `path` (with folder, the empty folder); one that is
// gone already is fine.
Status removeIfPresent(const std::string& path, bool folder = false);
// Renames `from` onto `to`, replacing what is there, and flushes the folder
// that holds `to`.
Status renameDurably(const std::string& from, const std::string& to);
// Folder::writeAtomically in the folder that holds `path`.
Status atomicWrite(const std::string& path, std::string_view bytes, mode_t mode);
// Flushes the entries of the folder at `path` to stable storage.
Status syncFolder(const std::string& path);
// The path with every symbolic link resolved, for comparing two names of one
// file; not for opening (the links may change after).
Result<std::string> resolvedPath(const std::string& path);

// Race tests only: called at the end of every walk, after the folder has been
// opened and before the caller acts on it. Compiled in test builds only.
namespace testing {
void setAfterWalk(std::function<void(const Folder& reached)> hook);
// Off: every walk goes one element at a time, as where the kernel cannot
// refuse links in one call.
void setOneCallWalks(bool allowed);
}

}  // namespace foundation::files
