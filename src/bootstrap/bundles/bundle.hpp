#pragma once
// Exact application bundles: the descriptor "quillmar-bundle.json" that
// declares every member with size and SHA-256, the application identity that
// binds a bundle to one project, target and native identity, and the native
// presentation (name, bundle identifier, icon) derived from the identity's
// profile; the verified copy of a member, and the making of a descriptor.
// This is the folder's one public header.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.hpp"
#include "foundation/files/files.hpp"
#include "foundation/json/json.hpp"

namespace bootstrap::bundles {

using foundation::Result;
using foundation::Status;

inline constexpr std::string_view kDescriptorName = "quillmar-bundle.json";
inline constexpr std::string_view kProfileName = "application-identity.json";
inline constexpr std::string_view kPublisherName = "Quillmar Studios";
inline constexpr size_t kMaxBundleFiles = 20'000;
inline constexpr int64_t kMaxIdentityRevision = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr size_t kMaxProfileBytes = 65'536;
inline constexpr int64_t kMaxIconBytes = 16'777'216;

// One member of a bundle: a regular file (sha256, size, mode) or a symbolic
// link (link).
struct File {
  std::string path;
  std::string sha256;
  int64_t size = 0;
  uint32_t mode = 0;
  std::string link;

  bool isLink() const { return !link.empty(); }
  friend bool operator==(const File&, const File&) = default;
  template <class V>
  void describe(V& v) {
    v("path", path);
    v("sha256", sha256, foundation::json::omitEmpty);
    v("size", size, foundation::json::omitEmpty);
    v("mode", mode, foundation::json::omitEmpty);
    v("link", link, foundation::json::omitEmpty);
  }
};

struct ApplicationBinding {
  std::string installId;
  std::string dataId;
  std::string applicationId;

  friend bool operator==(const ApplicationBinding&, const ApplicationBinding&) = default;
  template <class V>
  void describe(V& v) {
    v("installId", installId);
    v("dataId", dataId);
    v("applicationId", applicationId);
  }
};

struct ApplicationIdentity {
  int64_t identitySchema = 0;
  std::string project;
  std::string target;
  int64_t identityRevision = 0;
  std::string profileSHA256;
  ApplicationBinding nativeBinding;

  friend bool operator==(const ApplicationIdentity&, const ApplicationIdentity&) = default;
  template <class V>
  void describe(V& v) {
    v("identitySchema", identitySchema);
    v("project", project);
    v("target", target);
    v("identityRevision", identityRevision);
    v("profileSHA256", profileSHA256);
    v("nativeBinding", nativeBinding);
  }
};

// The descriptor "quillmar-bundle.json". A bundle without identity is a
// legacy bundle.
struct Bundle {
  int64_t schema = 0;
  std::string target;
  std::string version;
  std::string entry;
  std::vector<File> files;
  std::optional<ApplicationIdentity> identity;

  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("target", target);
    v("version", version);
    v("entry", entry);
    v("files", files);
    v("identity", identity, foundation::json::omitEmpty);
  }
};

// What the Mac wrapper and the machine baseline present to the system.
struct Presentation {
  std::string nativeName;
  std::string bundleIdentifier;
  std::string profilePath;  // empty for a legacy bundle
  std::string iconPath;     // relative to the bundle
  std::string iconDigest;   // empty for a legacy bundle
  int64_t iconSize = 0;
  friend bool operator==(const Presentation&, const Presentation&) = default;
};

// "Contents/Resources/bootstrap/" for darwin targets, else "resources/bootstrap/".
std::string bootstrapResourceFolder(std::string_view bundleTarget);
// The identity profile's member path: the resource folder + "application-identity.json".
std::string profilePath(std::string_view bundleTarget);
// The identity target belonging to a bundle target; empty for an unknown target.
std::string_view identityTarget(std::string_view bundleTarget);

// The bundle directory holds exactly what the descriptor declares (members
// on disk that are not declared are not looked at).
Status verifyBundle(const std::string& directory, const Bundle& bundle);
// The same on a tree whose folders stay open, so that every folder of the
// bundle is walked once.
Status verifyBundle(foundation::files::FolderTree& tree, const Bundle& bundle);
// Where a link member lives inside root, after checking its name.
Result<std::string> declaredLinkPath(const std::string& root, std::string_view path, bool create);
Result<std::string> declaredLinkPath(foundation::files::FolderTree& tree, std::string_view path, bool create);

// An absent identity passes.
Status verifyApplicationIdentity(const std::optional<ApplicationIdentity>& identity, std::string_view bundleTarget);
// Whether candidate may replace current.
Status preserveApplicationIdentity(const std::optional<ApplicationIdentity>& current,
                                   const std::optional<ApplicationIdentity>& candidate, std::string_view bundleTarget);
// A name the native system accepts for an application.
Status nativeLabel(std::string_view name);

// Checks the identity profile's bytes and returns the presentation they give.
Result<Presentation> presentationProfile(std::string_view profileBytes,
                                         const std::optional<ApplicationIdentity>& identity,
                                         std::string_view bundleTarget);
// The native presentation of a bundle; with an identity, its profile and
// icon files are checked.
Result<Presentation> bundlePresentation(const std::string& directory, const Bundle& bundle);
Result<Presentation> bundlePresentation(foundation::files::FolderTree& tree, const Bundle& bundle);

// The projects an application identity may name. An identity for any other
// project is refused wherever identities are checked.

inline constexpr std::array<std::string_view, 10> kRecognisedProjects = {
    "vuro",
    "kesra",
    "quillmar",
    "quillmar-beta",
    "quillmar-preview",
    "quillmar-canary",
    "quillmar-dev",
    "quillmar-education",
    "quillmar-enterprise",
    "quillmar-internal",
};

constexpr bool recognisedProject(std::string_view project) {
  for (std::string_view known : kRecognisedProjects) {
    if (known == project) return true;
  }
  return false;
}

// The locale names whose resource folders ("Contents/Resources/<name>.lproj")
// a macOS generation may carry empty beyond its inventory: the platform
// creates them for the languages the application declares.

inline constexpr std::array<std::string_view, 55> kKnownLocales = {
    "te", "bn", "af", "ca",    "cs", "hi",    "it",  "zh_TW", "lv", "mr",    "hr", "ro", "fa", "ja",
    "tr", "ur", "nl", "ar",    "es", "sl",    "vi",  "ko",    "da", "fr",    "nb", "pl", "sk", "et",
    "ms", "uk", "he", "es_419", "ru", "fil",  "en",  "bg",    "am", "id",    "sv", "ml", "hu", "lt",
    "th", "en_GB", "fi", "pt_PT", "sw", "gu", "pt_BR", "ta",  "sr", "el",    "kn", "zh_CN", "de",
};

constexpr bool knownLocale(std::string_view name) {
  for (std::string_view known : kKnownLocales) {
    if (known == name) return true;
  }
  return false;
}

// The verified copy: places one declared bundle member at one destination so
// that the result is provably the declared bytes. It never overwrites or
// deletes: a destination that already holds the declared content counts as
// done, anything else there is refused, and an interrupted copy continues from
// its partial file (destination + ".copy") after proving that the bytes already
// written are a prefix of the source.

inline constexpr std::string_view kPartialSuffix = ".copy";

// For a link member the source is not used (pass an empty text). On success
// the destination is a regular file of exactly member.size bytes with SHA-256
// member.sha256 and permission bits member.mode (or a symbolic link with the
// member's target text).
Status copyVerified(const std::string& source, const std::string& destination, const File& member);
struct CopyOptions {
  // A new partial file is readable and writable by its owner only, and gets
  // the member's mode only once its digest matched, just before it is renamed
  // into place: for root's copies, whose bytes nobody may read before they
  // are proved.
  bool privatePartial = false;
  // The destination folder is flushed after the rename, so that the member's
  // name is on stable storage when the copy returns. A caller placing many
  // members may instead flush each folder once when all are placed
  // (flushDestinationFolders), before anything records them as placed: a
  // name lost in a crash leaves its complete, flushed partial file, which the
  // next copy finishes.
  bool flushFolder = true;
};

// The same between entries of folders already open (the partial file lies
// beside the destination); for a link member the source is not used.
Status copyVerified(const foundation::files::Entry& source, const foundation::files::Entry& destination,
                    const File& member, const CopyOptions& options = {});
// Flushes each distinct folder holding one of the entries, once.
Status flushDestinationFolders(const std::vector<foundation::files::Entry>& destinations);

// Making the descriptor of a bundle directory: what the publisher tool does,
// and what tests and the demo use to build bundles.

struct DescribeOptions {
  std::string target = "darwin-amd64";
  std::string version;
  std::string entry;
  // When its profileSHA256 is empty it is taken from the profile member in the tree.
  std::optional<ApplicationIdentity> identity;
};

// Every regular file and symbolic link below the directory (except a
// descriptor at its top), in byte order of their paths, with the sizes,
// digests, permission bits and link texts found on disk. It is not verified
// here: callers run verifyBundle on it before they publish it.
Result<Bundle> describeDirectory(const std::string& directory, const DescribeOptions& options);

// Every regular file and symbolic link below the directory, in byte order of
// their paths, with what is found on disk; `skipped` is a top-level name left
// out (the record that will describe the tree).
Result<std::vector<File>> describeFiles(const std::string& directory, std::string_view skipped);

// Writes "quillmar-bundle.json" at the top of the directory (0644) and
// returns the generation name: the SHA-256 of the written file.
Result<std::string> writeDescriptor(const std::string& directory, const Bundle& bundle);

}  // namespace bootstrap::bundles
