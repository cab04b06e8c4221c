#pragma once
// Record files, digests, safe paths, event lines and the installation lock:
// the primitives every mode of the bootstrap keeps its state with.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "foundation/errors/error.hpp"
#include "foundation/files/files.hpp"
#include "foundation/json/json.hpp"
#include "platform/advisory_lock.hpp"

namespace bootstrap::records {

using foundation::Result;
using foundation::Status;

inline constexpr size_t kMaxRecordBytes = 8'388'608;

// ---- event lines
using EventFields = std::map<std::string, foundation::json::Value>;
// One JSON line on standard output with "event" set to the name; never fails.
void emit(std::string_view event, EventFields fields = {});
// Where event lines go (standard output by default); tests capture them.
using EventSink = std::function<void(std::string_view line)>;
void setEventSink(EventSink sink);

// ---- digests and paths
// SHA-256 of a regular file's content, 64 lowercase hexadecimal digits.
Result<std::string> digest(const std::string& path);
Result<std::string> digest(const foundation::files::Folder& folder, std::string_view name);
// The same of a file already open, read from its current position.
Result<std::string> digest(const foundation::files::OpenFile& file);
// The path of relative inside root; no symbolic link is followed below root.
Result<std::string> safePath(const std::string& root, std::string_view relative, bool create);
// The same checks, in the same order and with the same messages, on a tree
// whose folders stay open (each folder is walked once for all its entries).
Result<std::string> safePath(foundation::files::FolderTree& tree, std::string_view relative, bool create);
// The same, handing back the folder that holds relative's last element and
// that element; a missing folder on the way is then "does not exist".
Result<foundation::files::Entry> safeEntry(foundation::files::FolderTree& tree, std::string_view relative,
                                           bool create);
// The root of such a tree: a folder, not a link to one ("invalid root").
Result<foundation::files::Folder> safeRoot(const std::string& root);

// ---- records
// The bytes of a record file: a regular file (no link) of at most 8 MiB,
// opened without following a link and proved regular before it is read.
Result<std::string> readRecordBytes(const std::string& path);
Result<std::string> readRecordBytes(const foundation::files::Folder& folder, std::string_view name);
// The bytes of a record file already open on fd, whose status gave
// sizeAtStatus: at most 8 MiB, whatever the file has grown to since.
Result<std::string> readOpenRecord(int fd, uint64_t sizeAtStatus, const std::string& path);
template <class T>
Status readJSON(const std::string& path, T& destination) {
  auto bytes = readRecordBytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  return foundation::json::decode(*bytes, destination);
}
template <class T>
Status readJSON(const foundation::files::Folder& folder, std::string_view name, T& destination) {
  auto bytes = readRecordBytes(folder, name);
  if (!bytes) return std::unexpected(bytes.error());
  return foundation::json::decode(*bytes, destination);
}

Status atomicRecordBytes(const std::string& path, std::string_view bytes, mode_t mode);
template <class T>
Status atomicJSONMode(const std::string& path, const T& value, mode_t mode) {
  std::string bytes = foundation::json::encode(value);
  bytes += '\n';
  return atomicRecordBytes(path, bytes, mode);
}
template <class T>
Status atomicJSON(const std::string& path, const T& value) {
  return atomicJSONMode(path, value, 0600);
}
Status syncDir(const std::string& directory);
// Removes what interrupted writes of the named records in `directory` left:
// regular files named "<record>.<24 lowercase hexadecimal digits>.new". Only
// for a caller that holds the lock under which those records are written.
Status removeRecordTemporaries(const std::string& directory, std::span<const std::string_view> records);

// ---- installation lock
// Held exclusively by the one bootstrap that works on an installation.
using InstallationLock = platform::AdvisoryLock;
inline constexpr std::string_view kInstallationLockHeld = "this installation is already owned by a running bootstrap";
Result<InstallationLock> installationLock(const std::string& root);

// ---- space and clean-up
Status checkSpace(const std::string& path, uint64_t neededBytes);
void removeEmptyDirs(const std::string& directory);

}  // namespace bootstrap::records
