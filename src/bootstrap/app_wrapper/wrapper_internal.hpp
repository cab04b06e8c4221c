#pragma once
// The wrapper's internal operations (app_wrapper/ only, and its tests).

#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrap/app_wrapper/app_wrapper.hpp"
#include "foundation/json/json.hpp"

namespace bootstrap::app_wrapper::detail {

inline constexpr size_t kMemberLimit = 33'554'432;
inline constexpr size_t kRecordLimit = 65'536;
inline constexpr std::string_view kLegacyName = "Quillmar";
inline constexpr std::string_view kExecutableName = "Quillmar";
inline constexpr std::string_view kWorkPrefix = ".wrapper-refresh-";
inline constexpr std::string_view kRecordRestore = "record-restore";

// N + ".app".
std::string wrapperDirectoryName(std::string_view name);
// The three members, relative to the installation directory, in their fixed
// order: executable (0700), icon (0600), property list (0600).
std::array<std::string, 3> memberPaths(std::string_view name);
inline constexpr std::array<uint32_t, 3> kMemberModes = {0700, 0600, 0600};

// One member's change in a refresh.
struct WrapperSwap {
  std::optional<bundles::File> before;  // absent for a new member
  bundles::File after;
  template <class V>
  void describe(V& v) {
    v("before", before, foundation::json::omitEmpty);
    v("after", after);
  }
};

// "wrapper-refresh.json".
struct WrapperJournal {
  int64_t schema = 0;
  std::string name;
  std::string work;
  foundation::json::Bytes previousRecord;
  foundation::json::Bytes nextRecord;
  std::vector<WrapperSwap> members;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("name", name);
    v("work", work);
    v("previousRecord", previousRecord, foundation::json::omitEmpty);
    v("nextRecord", nextRecord);
    v("members", members);
  }
};

// One member's new bytes, ready to be placed.
struct Staged {
  std::string path;
  std::string bytes;
  uint32_t mode = 0;
};

// A wrapper file examined without following links: empty bytes when it does
// not exist.
struct WrapperFile {
  std::string bytes;
  mode_t mode = 0;
  bool present() const { return !bytes.empty(); }
};
Result<WrapperFile> wrapperRead(const std::string& path, size_t limit);
// The bytes a member is made from: a regular file of 1 to 32 MiB.
Result<std::string> readWrapperSource(const std::string& path);
// With no record, only absent bytes match.
bool wrapperMatches(std::string_view bytes, const std::optional<bundles::File>& record);
// Creates the file exclusively with exactly `mode`, flushed with its directory.
Status wrapperWriteNew(const std::string& path, std::string_view bytes, uint32_t mode);

// The member at after's path: it must hold before's or after's bytes, with
// the matching mode.
struct CurrentMember {
  WrapperFile file;
  bool matchesBefore = false;
  bool matchesAfter = false;
};
Result<CurrentMember> wrapperCurrent(const std::string& installation, const std::optional<bundles::File>& before,
                                     const bundles::File& after);

// The link's place in the account's "Applications" (created when missing).
Result<std::string> macApplicationLink(std::string_view name, const std::string& home);

// Moves the wrapper to the staged members and the next record, through the journal.
Status refreshMacWrapper(const std::string& installation, std::string_view name, const std::vector<Staged>& staged,
                         const MacShortcut& next, const std::string& home);

// The property list of the wrapper, checked to be well-formed XML.
Result<std::string> infoPlist(std::string_view name, std::string_view bundleIdentifier, std::string_view version);
Status wellFormedXml(std::string_view document);

}  // namespace bootstrap::app_wrapper::detail
