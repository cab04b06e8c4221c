// The native presentation of a bundle: its application name, bundle
// identifier and icon, taken from the identity profile the identity pins.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/records/records.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/patterns/patterns.hpp"

namespace bootstrap::bundles {

using foundation::fail;
using foundation::failErrno;
namespace files = foundation::files;

namespace {

// The fixed name and identifier that legacyPresentation gives a bundle without an identity; no
// profile or icon check backs them.
constexpr std::string_view kLegacyName = "Quillmar";
constexpr std::string_view kLegacyBundleIdentifier = "com.quillmar.launcher.bootstrap";

// The profile's "names" object: product becomes the presented application name once nativeLabel
// accepts it, and publisher must equal kPublisherName or the profile counts as another edition's.
struct ProfileNames {
  std::string product;
  std::string publisher;
  // describe names each field with its JSON key for the visitor V, which is the form
  // foundation::json::decode is given.
  template <class V>
  void describe(V& v) {
    v("product", product);
    v("publisher", publisher);
  }
};

// One pinned asset: presentationProfile requires bytes in 1..kMaxIconBytes and sha256 to pass
// isDigest, and these become the presentation's iconSize and iconDigest.
struct ProfileAsset {
  int64_t bytes = 0;
  std::string sha256;
  template <class V>
  void describe(V& v) {
    v("bytes", bytes);
    v("sha256", sha256);
  }
};

// "application-identity.json".
struct IdentityProfile {
  int64_t schema = 0;
  std::string project;
  int64_t revision = 0;
  ProfileNames names;
  // Keyed by asset name; iconKind decides which single key is required, and any other keys are
  // ignored.
  std::map<std::string, ProfileAsset> assets;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("project", project);
    v("revision", revision);
    v("names", names);
    v("assets", assets);
  }
};

// The profile asset key and the icon file extension for one family of targets.
struct IconKind {
  std::string_view asset;
  std::string_view extension;
};

// Chosen by target prefix: "darwin-amd64" gives macIcon and icns, a "windows-" target gives
// windowsIcon and ico, and any other target falls to windowIcon and png.
IconKind iconKind(std::string_view bundleTarget) {
  if (bundleTarget.starts_with("darwin-")) return {"macIcon", "icns"};
  if (bundleTarget.starts_with("windows-")) return {"windowsIcon", "ico"};
  return {"windowIcon", "png"};
}

// The icon is "icon.<extension>" in the target's bootstrap resource folder, so a darwin target's
// path ends in "icon.icns".
std::string iconPath(std::string_view bundleTarget) {
  return bootstrapResourceFolder(bundleTarget) + "icon." + std::string(iconKind(bundleTarget).extension);
}

// ^[A-Za-z0-9][A-Za-z0-9.-]{1,159}$
bool validRegistrationIdentifier(std::string_view id) {
  // Two to 160 characters: one leading alphanumeric plus 1 to 159 more, as the pattern above
  // requires.
  if (id.size() < 2 || id.size() > 160) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Index 0 must be alphanumeric; later characters may also be '.' or '-'. For example "a.b"
    // passes while ".ab" and "a_b" fail.
    if (!alnum && (i == 0 || (c != '.' && c != '-'))) return false;
  }
  return true;
}

// The first descriptor entry whose path matches byte for byte, with no case folding; nullptr when
// there is none.
const File* firstMember(const Bundle& bundle, std::string_view path) {
  for (const File& file : bundle.files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

// The identity profile: a regular file of the declared size, at most the
// profile limit and one byte more read from it.
Result<std::string> readProfile(const files::Entry& entry, int64_t declaredSize) {
  auto file = entry.folder.openForReading(entry.name);
  if (!file) {
    // A non-regular entry gets the same message as a size mismatch; every other open error is
    // passed through unchanged.
    if (file.error().is(files::kNotRegular)) return fail("native identity profile file differs");
    return std::unexpected(file.error());
  }
  // The size comes from the opened handle, so the file whose size was checked is the file that is
  // then read.
  if (file->status.st_size != declaredSize) return fail("native identity profile file differs");
  // Reads from that same handle, bounded by kMaxProfileBytes, with the descriptor's size as the
  // expected length.
  return files::readBounded(file->fd.get(), kMaxProfileBytes, static_cast<size_t>(declaredSize), entry.path());
}

// The icon's digest, then its container's signature, from one handle.
Status checkIcon(const files::Entry& entry, const Presentation& presentation, std::string_view extension) {
  auto file = entry.folder.openForReading(entry.name);
  if (!file) {
    if (file.error().is(files::kNotRegular)) return fail("regular file required");
    return std::unexpected(file.error());
  }
  // Hashing reads through the handle and moves its offset, which is why the seek back to 0 has to
  // come before the header read.
  auto iconDigest = records::digest(*file);
  if (!iconDigest) return std::unexpected(iconDigest.error());
  if (*iconDigest != presentation.iconDigest) return fail("native icon bytes differ");
  // lseek returns the new offset, so anything other than 0, including -1 on error, counts as
  // failure.
  if (::lseek(file->fd.get(), 0, SEEK_SET) != 0) return failErrno("seek " + entry.path());
  auto read = files::readBounded(file->fd.get(), 8, 8, entry.path());
  if (!read) return std::unexpected(read.error());
  // substr keeps a short read short, which is why the ico and icns branches test for at least four
  // bytes before they compare.
  const std::string_view head = std::string_view(*read).substr(0, 8);
  bool matches = false;
  if (extension == "png") {
    // PNG needs the whole 8-byte signature, so a head shorter than 8 bytes never matches.
    matches = head == std::string_view("\x89PNG\r\n\x1a\n", 8);
  } else if (extension == "ico") {
    matches = head.size() >= 4 && head.substr(0, 4) == std::string_view("\0\0\1\0", 4);
  } else if (extension == "icns") {
    matches = head.size() >= 4 && head.substr(0, 4) == "icns";
  }
  // An extension outside png, ico and icns leaves matches false, so such an icon is always
  // refused.
  if (!matches) return fail("native icon container differs");
  return {};
}

}  // namespace

// The checks run in a fixed order: size bounds, identity, profile digest, decoded edition fields,
// product label, registration identifier, then the icon pin. The first failure is returned and the
// later checks do not run.
Result<Presentation> presentationProfile(std::string_view profileBytes,
                                         const std::optional<ApplicationIdentity>& identity,
                                         std::string_view bundleTarget) {
  // An absent identity, empty bytes, or more than kMaxProfileBytes are refused before anything is
  // hashed or decoded.
  if (!identity || profileBytes.empty() || profileBytes.size() > kMaxProfileBytes) {
    return fail("missing bounded native application profile");
  }
  if (auto status = verifyApplicationIdentity(identity, bundleTarget); !status) return std::unexpected(status.error());
  // The digest covers the exact bytes, so decode only ever sees content the identity pinned.
  if (foundation::crypto::sha256Hex(profileBytes) != identity->profileSHA256) {
    return fail("native profile digest differs");
  }
  IdentityProfile profile;
  auto decoded = foundation::json::decode(profileBytes, profile);
  // The profile must have schema 1, the identity's project and revision, and the fixed publisher.
  // A decode failure and any of these mismatches share one message.
  if (!decoded || profile.schema != 1 || profile.project != identity->project ||
      profile.revision != identity->identityRevision || profile.names.publisher != kPublisherName) {
    return fail("native profile belongs to another edition");
  }
  if (auto status = nativeLabel(profile.names.product); !status) return std::unexpected(status.error());
  if (!validRegistrationIdentifier(identity->nativeBinding.applicationId)) {
    return fail("invalid native registration identifier");
  }
  const IconKind kind = iconKind(bundleTarget);
  // For a darwin target the "macIcon" entry must be present, with a byte count in 1..kMaxIconBytes
  // and a well-formed digest.
  auto asset = profile.assets.find(std::string(kind.asset));
  if (asset == profile.assets.end() || asset->second.bytes < 1 || asset->second.bytes > kMaxIconBytes ||
      !foundation::patterns::isDigest(asset->second.sha256)) {
    return fail("native profile icon is not pinned");
  }
  // The icon's digest and size are taken from the profile here; bundlePresentation then holds the
  // descriptor entry and the file on disk to them.
  return Presentation{profile.names.product, identity->nativeBinding.applicationId, profilePath(bundleTarget),
                      iconPath(bundleTarget), asset->second.sha256, asset->second.bytes};
}

namespace {

// A bundle without identity presents itself under the historical name.
Presentation legacyPresentation(const Bundle& bundle) {
  // There is no profile path, the icon digest is empty and the size is 0; only the icon path is
  // derived from the target, and callers skip all checks for this case.
  return Presentation{std::string(kLegacyName), std::string(kLegacyBundleIdentifier), "", iconPath(bundle.target), "", 0};
}

// The descriptor's entry for the identity profile that its identity pins.
Result<const File*> profileMemberOf(const Bundle& bundle) {
  // The profile entry must sit at profilePath(target), not be a link, have a size in
  // 1..kMaxProfileBytes, and carry the digest the identity pins.
  const File* member = firstMember(bundle, profilePath(bundle.target));
  if (member == nullptr || member->isLink() || member->size < 1 ||
      member->size > static_cast<int64_t>(kMaxProfileBytes) || member->sha256 != bundle.identity->profileSHA256) {
    return fail("closed native identity profile is missing");
  }
  return member;
}

}  // namespace

// Descriptor checks run before each disk read: the profile entry, then the profile file, then
// decoding, then the icon entry, then the icon file.
Result<Presentation> bundlePresentation(files::FolderTree& tree, const Bundle& bundle) {
  if (!bundle.identity) return legacyPresentation(bundle);
  auto member = profileMemberOf(bundle);
  if (!member) return std::unexpected(member.error());
  const File* profileMember = *member;
  auto profileFile = records::safeEntry(tree, profileMember->path, false);
  if (!profileFile) return std::unexpected(profileFile.error());
  // The descriptor's size is passed on, so readProfile refuses a file of any other size.
  auto bytes = readProfile(*profileFile, profileMember->size);
  if (!bytes) return std::unexpected(bytes.error());
  auto presentation = presentationProfile(*bytes, bundle.identity, bundle.target);
  if (!presentation) return presentation;

  // The descriptor's icon entry must agree with the profile on size and digest, so both pin the
  // same bytes before checkIcon reads the file itself.
  const File* icon = firstMember(bundle, presentation->iconPath);
  if (icon == nullptr || icon->isLink() || icon->size != presentation->iconSize ||
      icon->sha256 != presentation->iconDigest) {
    return fail("native icon differs from its pinned profile");
  }
  auto iconFile = records::safeEntry(tree, presentation->iconPath, false);
  if (!iconFile) return std::unexpected(iconFile.error());
  if (auto checked = checkIcon(*iconFile, *presentation, iconKind(bundle.target).extension); !checked) {
    return std::unexpected(checked.error());
  }
  return presentation;
}

Result<Presentation> bundlePresentation(const std::string& directory, const Bundle& bundle) {
  // Without an identity the folder is never opened.
  if (!bundle.identity) return legacyPresentation(bundle);
  auto root = records::safeRoot(directory);
  if (!root) {
    // The descriptor's own check comes before the first look at the folder.
    if (auto member = profileMemberOf(bundle); !member) return std::unexpected(member.error());
    return std::unexpected(root.error());
  }
  // The tree overload does all of the remaining work.
  files::FolderTree tree(*root);
  return bundlePresentation(tree, bundle);
}

}  // namespace bootstrap::bundles
