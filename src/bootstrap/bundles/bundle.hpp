#pragma once
// Exact application bundles: the descriptor "quillmar-bundle.json" that
// declares every member with size and SHA-256, the application identity that
// binds a bundle to one project, target and native identity, and the native
// presentation (name, bundle identifier, icon) derived from the identity's
// profile.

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

}  // namespace bootstrap::bundles
