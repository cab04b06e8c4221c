// The journal store: reading ledger records, immutable publications, the
// private access of the folders the account may read, and bounded listings.

#include <sys/stat.h>

#include <chrono>

#include "bootstrap/game_ledger/game_ledger.hpp"
#include "bootstrap/game_ledger/ledger_files_internal.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/process/process.hpp"

namespace bootstrap::game_ledger {

using foundation::fail;
namespace files = foundation::files;
namespace paths = foundation::paths;

// The strict parse under the journal record budget decides the result and its error passes through
// unchanged; a success stands only if the separate one-value scan agrees.
Result<foundation::crypto::Sha256Digest> decodeKesraGameRecordChecked(std::string_view bytes) {
  auto digest = strictjson::Parse(bytes, strictjson::kJournalRecordBudget);
  if (!digest) return digest;
  // The strict reader already refuses anything after the object; a second
  // value here would mean the two readers disagree about the record.
  if (!strictjson::detail::onlyOneValue(bytes)) return fail("Kesra ledger record has trailing data");
  return digest;
}

// SHA-256 of the bytes as hex text; capability digests are compared against it, and temporary
// names take its first 32 characters.
std::string kesraGameSHA(std::string_view bytes) { return foundation::crypto::sha256Hex(bytes); }

// Publishes bytes at path once. A first call links them and re-reads the file. A replay with the
// same bytes only clears any temporary an interrupted run left in staging. A replay with other
// bytes fails and leaves the file as it was.
Status immutableKesraGameBytes(const std::string& path, std::string_view bytes, size_t limit,
                               const std::string& staging) {
  // The same limit bounds the reads below, so a stored file longer than limit reads as limit + 1
  // bytes and cannot equal bytes accepted here.
  if (bytes.empty() || bytes.size() > limit) return fail("Kesra journal bytes exceed limit");
  auto entry = detail::linkFreeEntry(path);
  if (!entry) return std::unexpected(entry.error());
  auto existing = detail::readIfPresent(*entry, limit);
  if (!existing) return std::unexpected(existing.error());
  if (*existing && **existing != bytes) return fail("Kesra journal replay differs; retained");
  auto stagingFolder = detail::linkFreeFolder(staging);
  if (!stagingFolder) return std::unexpected(stagingFolder.error());
  if (*existing) return detail::removeStalePublication(entry->folder, entry->name, *stagingFolder);
  // False means the name appeared between the read above and the link, so nothing was linked by
  // this call and only the re-read decides.
  auto published = detail::publishNew(entry->folder, entry->name, bytes, 0644, *stagingFolder);
  if (!published) return std::unexpected(published.error());
  auto stored = detail::readIfPresent(*entry, limit);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored || **stored != bytes) {
    // Another publisher won the race with other bytes, or the file changed.
    return fail(*published ? "Kesra journal publication differs" : "Kesra journal replay differs; retained");
  }
  return {};
}

// Returns the directory's owner as a "uid:N" principal; a failed resolve or status, or an entry
// that is not a directory, all give the same error.
Result<std::string> kesraGameDirectoryPrincipal(const std::string& path) {
  auto entry = detail::linkFreeEntry(path);
  if (!entry) return fail("Kesra OS account directory unavailable");
  auto status = entry->folder.status(entry->name);
  if (!status || !S_ISDIR(status->st_mode)) return fail("Kesra OS account directory unavailable");
  return detail::principalOf(status->st_uid);
}

// Resolves a principal to an account name with "/usr/bin/id -nu" under LC_ALL=C, within 4096 bytes
// of output and 10 seconds; a principal uidOf refuses, a failing, late or truncated run, or an
// unusable name all fail alike.
Result<std::string> kesraGameMacUser(std::string_view principal) {
  auto uid = detail::uidOf(principal);
  if (!uid) return fail("Kesra Mac principal differs");
  foundation::process::RunOptions options;
  options.spawn.program = "/usr/bin/id";
  options.spawn.arguments = {"/usr/bin/id", "-nu", std::to_string(*uid)};
  options.spawn.environment = {"LC_ALL=C"};
  options.captureOutput = true;
  options.captureLimit = 4096;
  options.timeLimit = std::chrono::seconds(10);
  auto ran = foundation::process::run(std::move(options));
  if (!ran || !ran->status.success() || ran->timedOut || ran->outputTruncated) {
    return fail("Kesra Mac account lookup unavailable");
  }
  std::string_view name = ran->output;
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  // The explicit length 4 puts the NUL into the refused set; a name holding ':' or a line break,
  // or longer than 256 bytes, is refused.
  if (name.empty() || name.size() > 256 || name.find_first_of(std::string_view(":\r\n\0", 4)) != name.npos) {
    return fail("Kesra Mac account lookup unavailable");
  }
  return std::string(name);
}

Status applyKesraGamePrivateAccess(const std::string& directory, std::string_view principal) {
  auto folder = detail::linkFreeFolder(directory);
  if (!folder) return std::unexpected(folder.error());
  return detail::applyPrivateAccess(*folder, principal);
}

Status verifyKesraGamePrivateAccess(const std::string& directory, std::string_view principal) {
  auto folder = detail::linkFreeFolder(directory);
  // Any failure to open the folder is reported as a differing folder rather than as the open
  // error.
  if (!folder) return fail("Kesra private Mac directory differs");
  return detail::verifyPrivateAccess(*folder, principal);
}

Result<std::vector<std::string>> kesraGameDirectoryEntries(const std::string& directory, size_t bound) {
  auto folder = detail::linkFreeFolder(directory);
  if (!folder) return std::unexpected(folder.error());
  // Asking for one more than the bound tells an overfull folder from a full one: with bound 100, a
  // listing of 101 names fails and one of 100 passes.
  auto names = folder->list(bound + 1);
  if (!names) return names;
  if (names->size() > bound) return fail("Kesra operation history exceeds bounded lookup; retained");
  return names;
}

Result<std::string> KesraGameJournal::readOwnerRecord(const std::string& path, size_t limit) const {
  // A set readRecord replaces the protected owner read and receives the same path and limit.
  if (readRecord) return readRecord(path, limit);
  return signed_programs::readProtectedOwnerBytes(path, limit);
}

Status KesraGameJournal::publish(const std::string& path, std::string_view bytes, size_t limit) const {
  // The journal's own folder is the staging folder, so publication temporaries land beside its
  // records.
  return immutableKesraGameBytes(path, bytes, limit, folder);
}

std::string KesraGameJournal::operationFolder(std::string_view operation) const {
  return paths::join(folder, "operations", operation);
}

std::string KesraGameJournal::namespaceFolder() const {
  return paths::join(publisher, "Kesra/library", scope.namespaceId);
}

}  // namespace bootstrap::game_ledger
