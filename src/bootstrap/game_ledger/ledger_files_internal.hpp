#pragma once
// How the ledger reaches files (game_ledger/ only, and its tests). A path is
// first proved to hold no link (the check the ledger's messages speak of),
// then walked from "/" through descriptors that refuse links, and the work is
// done on the entry of the folder reached: a folder swapped for a link after
// the check cannot move the work elsewhere.

#include <optional>
#include <string>
#include <string_view>

#include "bootstrap/game_ledger/game_ledger.hpp"
#include "foundation/files/files.hpp"
#include "foundation/process/process.hpp"

namespace bootstrap::game_ledger::detail {

namespace files = foundation::files;

// The entry at an absolute path with no link on it.
Result<files::Entry> linkFreeEntry(const std::string& path);
// The folder at an absolute path with no link on it.
Result<files::Folder> linkFreeFolder(const std::string& path);

// The whole of a regular file of at most `limit` bytes; std::nullopt when it
// does not exist. A file longer than the limit answers limit + 1 bytes.
Result<std::optional<std::string>> readIfPresent(const files::Entry& entry, size_t limit);
// The same with the status of the file read.
struct ReadFile {
  std::string bytes;
  struct stat status{};
};
Result<std::optional<ReadFile>> readWithStatus(const files::Entry& entry, size_t limit);

// Puts `bytes` at `name` in `folder` exactly once: through a temporary file in
// `staging` that is written, flushed and given `mode`, then linked to the name
// (never replacing) and removed. Answers false when the name existed already
// (nothing was written then). The temporary's name is derived from the
// target's path, so a run after a crash removes the one it left.
Result<bool> publishNew(const files::Folder& folder, std::string_view name, std::string_view bytes, mode_t mode,
                        const files::Folder& staging);
// Removes the temporary an interrupted publication of `name` left in
// `staging`, if any.
Status removeStalePublication(const files::Folder& folder, std::string_view name, const files::Folder& staging);
// Replaces the record at `name` the same way, renaming the temporary onto it.
Status replaceRecord(const files::Folder& folder, std::string_view name, std::string_view bytes, mode_t mode,
                     const files::Folder& staging);

// The "uid:" principal of a user id, and the user id of a principal.
std::string principalOf(uid_t uid);
std::optional<uid_t> uidOf(std::string_view principal);

// The private access on a folder already open.
Status applyPrivateAccess(const files::Folder& folder, std::string_view principal);
Status verifyPrivateAccess(const files::Folder& folder, std::string_view principal);

// What process observation runs: "/bin/ps" with its arguments, and signal 0
// to a process id (the errno, 0 when the process exists and may be signalled).
struct ProcessTools {
  std::function<Result<foundation::process::RunResult>(std::vector<std::string> arguments)> ps;
  std::function<int(int64_t pid)> signalZero;
};
ProcessTools realProcessTools();
Result<KesraGameProcess> observeProcessWith(int64_t pid, const ProcessTools& tools);

// Whether the folder holds any entry; an error when it cannot be listed.
Result<bool> folderEmpty(const files::Folder& folder);

}  // namespace bootstrap::game_ledger::detail
