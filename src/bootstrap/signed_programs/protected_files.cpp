// The privileged writer's primitives for folders it does not fully control.
// Everything past a check is done through descriptors of the file layer, so
// that what was checked is what is read, created or listed.

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <map>
#include <unordered_set>

#include "bootstrap/records/records.hpp"
#include "bootstrap/signed_programs/signed_programs.hpp"
#include "foundation/paths/lexical.hpp"

namespace bootstrap::signed_programs {

using foundation::fail;
using foundation::failErrno;
namespace files = foundation::files;
namespace paths = foundation::paths;

namespace {

// Written only when a folder gets a new marker; markerMatches accepts any JSON object with these
// three members, not just these exact bytes.
constexpr std::string_view kMarkerBytes = R"({"schema":1,"project":"vuro","layout":"publisher-project-v1"})"
                                          "\n";
// Name suffix for a partly copied member, allowed beside it when partial copies are permitted.
constexpr std::string_view kPartialSuffix = ".copy";

// Any write that changes the size or the modification time, to the nanosecond, between two stat
// calls shows up here, as does a different file identity.
bool unchanged(const struct stat& a, const struct stat& b) {
  return files::FileId::of(a) == files::FileId::of(b) && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The entry at a path, its folder reached from "/" without links.
Result<files::Entry> programEntry(const std::string& path) {
  // Only the parent folder is opened; the final name is left for the caller to open from that
  // folder's descriptor.
  auto absolute = files::absolute(path);
  if (!absolute) return std::unexpected(absolute.error());
  auto folder = programFolder(paths::dir(*absolute));
  if (!folder) return std::unexpected(folder.error());
  return files::Entry{std::move(*folder), paths::base(*absolute)};
}

// Reads the entry whose status was checked as `checked`: the file opened must
// be that file, unchanged from the open to the end of the read.
Result<std::string> readChecked(const files::Entry& entry, const struct stat& checked, size_t limit) {
  auto file = entry.folder.openForReading(entry.name);
  if (!file) {
    // A name that is no longer a regular file counts as a changed record.
    if (file.error().is(files::kNotRegular)) return fail("installer record changed");
    return std::unexpected(file.error());
  }
  // If the path was swapped between lstat and open, the opened file's identity differs from the
  // checked one.
  if (files::FileId::of(file->status) != files::FileId::of(checked)) return fail("installer record changed");
  auto bytes = files::readBounded(file->fd.get(), limit, static_cast<size_t>(checked.st_size), entry.path());
  if (!bytes) return std::unexpected(bytes.error());
  struct stat after{};
  // After reading, the file must still match its status at open, and the byte count must equal the
  // checked size exactly, so a write during the read fails.
  if (::fstat(file->fd.get(), &after) != 0 || bytes->size() > limit ||
      bytes->size() != static_cast<size_t>(checked.st_size) || !unchanged(after, file->status)) {
    return fail("installer record changed");
  }
  return bytes;
}

// Reads a regular file of 1 to limit bytes after `admit` accepted its status.
Result<std::string> readAdmitted(const std::string& path, size_t limit,
                                 const std::function<foundation::Status(const struct stat&)>& admit) {
  struct stat checked{};
  // lstat does not follow a final link, so a link at path is seen as a link and refused as not
  // regular.
  if (::lstat(path.c_str(), &checked) != 0) return failErrno("lstat " + path);
  // admit sees the status first, so its own refusal message wins over the generic one.
  if (auto status = admit(checked); !status) return std::unexpected(status.error());
  // Example: an empty file, a folder, or a file of limit + 1 bytes all fail here.
  if (!S_ISREG(checked.st_mode) || checked.st_size < 1 || static_cast<uint64_t>(checked.st_size) > limit) {
    return fail("invalid installer record");
  }
  auto entry = programEntry(path);
  if (!entry) return std::unexpected(entry.error());
  return readChecked(*entry, checked, limit);
}

Status linkedOrUnknown(const foundation::Error& error) {
  // Only a not-a-folder error gets the link wording; every other error is passed on as it is.
  if (error.is(files::kNotFolder)) return fail("linked or unknown program directory");
  return std::unexpected(error);
}

// Any failure to open, read or parse is simply a mismatch. A match needs exactly three distinct
// names: schema as the number 1, and project "vuro" and layout "publisher-project-v1" as strings,
// so an added fourth member fails.
bool markerMatches(const files::Folder& folder) {
  auto file = folder.openForReading(kProjectMarkerName);
  if (!file) return false;
  auto bytes = files::readBounded(file->fd.get(), records::kMaxRecordBytes);
  if (!bytes || bytes->size() > records::kMaxRecordBytes) return false;
  auto value = foundation::json::parse(*bytes);
  if (!value || !value->isObject()) return false;
  // A free-form object: the last of repeated names counts.
  std::map<std::string_view, const foundation::json::Value*> members;
  for (const auto& [name, member] : value->members()) members[name] = &member;
  const auto text = [&](std::string_view name) {
    auto found = members.find(name);
    return found != members.end() && found->second->isString() ? found->second->text() : std::string();
  };
  auto schema = members.find("schema");
  return members.size() == 3 && schema != members.end() && schema->second->isNumber() &&
         schema->second->asInt64() == 1 && text("project") == "vuro" && text("layout") == "publisher-project-v1";
}

// Paths relative to the generation root that may exist there.
struct AllowedTree {
  std::unordered_set<std::string> files;
  std::unordered_set<std::string> folders;
};

// Walks the real tree and refuses any entry the allowed sets do not name. Folders must be allowed
// and are walked in turn from their own descriptor; files must be allowed, not links, and regular.
// Only what is present is checked.
Status exactFolder(const files::Folder& folder, const std::string& relative, const AllowedTree& allowed) {
  auto names = folder.list();
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    const std::string path = relative.empty() ? name : relative + "/" + name;
    auto status = folder.status(name);
    if (!status) return std::unexpected(status.error());
    if (S_ISDIR(status->st_mode)) {
      if (!allowed.folders.contains(path)) return fail("unknown runtime directory preserved");
      auto inner = folder.walk(name);
      if (!inner) return std::unexpected(inner.error());
      if (auto exact = exactFolder(*inner, path, allowed); !exact) return exact;
    } else if (!allowed.files.contains(path) || S_ISLNK(status->st_mode)) {
      return fail("unknown runtime file preserved");
    } else if (!S_ISREG(status->st_mode)) {
      return fail("nonregular runtime file preserved");
    }
  }
  return {};
}

}  // namespace

Result<files::Folder> programFolder(const std::string& path) {
  // A relative path is made absolute, then walked from a descriptor for "/": "/a/b" becomes a walk
  // of "a/b".
  auto absolute = files::absolute(path);
  if (!absolute) return std::unexpected(absolute.error());
  auto top = files::Folder::openExact("/");
  if (!top) return top;
  return top->walk(std::string_view(*absolute).substr(1));
}

Result<std::string> programRead(const std::string& path, size_t limit) {
  return readAdmitted(path, limit, [](const struct stat&) -> Status { return {}; });
}

// Requires an absolute path and lstats it and every ancestor below "/", failing on any link:
// "/a/b/c" checks /a/b/c, /a/b and /a. Components that do not exist yet are skipped, so a
// directory still to be created passes.
Status programNoLinks(const std::string& given) {
  if (!paths::isAbsolute(given)) return fail("absolute program directory required");
  for (std::string path = paths::clean(given); path != "/"; path = paths::dir(path)) {
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) {
      if (errno == ENOENT) continue;
      return failErrno("lstat " + path);
    }
    if (S_ISLNK(status.st_mode)) return fail("linked installer directory refused");
  }
  return {};
}

Result<files::Folder> programMkdir(const std::string& base, std::string_view relative) {
  // Splits relative on slashes and refuses empty, ".", ".." or NUL-bearing elements, so "a//b",
  // "/a" and "a/" all fail before anything is created.
  std::vector<std::string_view> elements;
  for (size_t start = 0;;) {
    const size_t slash = relative.find('/', start);
    const std::string_view element = relative.substr(start, slash == relative.npos ? relative.npos : slash - start);
    if (element.empty() || element == "." || element == ".." || element.find('\0') != element.npos) {
      return fail("unknown installer directory");
    }
    elements.push_back(element);
    if (slash == relative.npos) break;
    start = slash + 1;
  }
  auto folder = programFolder(base);
  if (!folder) return std::unexpected(linkedOrUnknown(folder.error()).error());
  // One folder at a time, each from the descriptor of the one before: a
  // folder renamed and replaced by a link meanwhile is not followed.
  for (std::string_view element : elements) {
    // Each missing folder is created with mode 0755 and asked to be durable.
    auto next = folder->walk(element, {.create = true, .mode = 0755, .durable = true});
    if (!next) return std::unexpected(linkedOrUnknown(next.error()).error());
    folder = std::move(next);
  }
  // The folder made must still be the one the path names.
  auto named = programFolder(paths::join(base, relative));
  struct stat made{};
  struct stat found{};
  if (!named || ::fstat(folder->fd(), &made) != 0 || ::fstat(named->fd(), &found) != 0 ||
      files::FileId::of(made) != files::FileId::of(found)) {
    return fail("linked or unknown program directory");
  }
  return folder;
}

// An existing marker must match and is kept as it is. Without one, a marker is written atomically
// with mode 0644, but only into an empty folder unless allowNonEmpty is set. A status error other
// than not found is returned unchanged.
Status ensureProgramMarker(const std::string& directory, bool allowNonEmpty) {
  auto folder = programFolder(directory);
  if (!folder) return std::unexpected(folder.error());
  auto status = folder->status(kProjectMarkerName);
  if (status) {
    if (!markerMatches(*folder)) return fail("Systems program marker differs");
    return {};
  }
  if (!status.error().notFound()) return std::unexpected(status.error());
  auto names = folder->list();
  // A failure to list also reports the folder as unknown.
  if (!names || (!names->empty() && !allowNonEmpty)) return fail("unknown Systems program directory preserved");
  return folder->writeAtomically(kProjectMarkerName, kMarkerBytes, 0644);
}

Status programExactMembers(const std::string& generation, const std::vector<ProgramMember>& members,
                           bool allowPartialCopies) {
  // The allowed files are the source record, each member and, with allowPartialCopies, each of
  // those names plus ".copy".
  AllowedTree allowed;
  allowed.files.insert(std::string(kSourceRecordName));
  if (allowPartialCopies) allowed.files.insert(std::string(kSourceRecordName) + std::string(kPartialSuffix));
  for (const ProgramMember& member : members) {
    allowed.files.insert(member.path);
    if (allowPartialCopies) allowed.files.insert(member.path + std::string(kPartialSuffix));
    // Every prefix ending just before a slash is an allowed folder: "a/b/c" allows "a" and "a/b".
    for (size_t slash = member.path.find('/'); slash != std::string::npos; slash = member.path.find('/', slash + 1)) {
      allowed.folders.insert(member.path.substr(0, slash));
    }
  }
  auto root = programFolder(generation);
  if (!root) return std::unexpected(root.error());
  return exactFolder(*root, "", allowed);
}

// The path must be free of links from the root, and the file must be owned by uid 0 with no group
// or other write bit (mode & 022).
Result<std::string> readProtectedOwnerBytes(const std::string& path, size_t limit) {
  if (auto status = programNoLinks(path); !status) return std::unexpected(status.error());
  return readAdmitted(path, limit, [](const struct stat& status) -> Status {
    if (status.st_uid != 0 || (status.st_mode & 022) != 0) {
      return fail("owner admission requires its protected OS installer record");
    }
    return {};
  });
}

Result<std::string> readProtectedOwnerAdmission(const std::string& path) {
  // Owner admissions use the fixed kMaxProtectedOwnerRecordBytes bound.
  return readProtectedOwnerBytes(path, kMaxProtectedOwnerRecordBytes);
}

}  // namespace bootstrap::signed_programs
