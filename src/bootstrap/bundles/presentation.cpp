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

namespace {

constexpr std::string_view kLegacyName = "Quillmar";
constexpr std::string_view kLegacyBundleIdentifier = "com.quillmar.launcher.bootstrap";

struct ProfileNames {
  std::string product;
  std::string publisher;
  template <class V>
  void describe(V& v) {
    v("product", product);
    v("publisher", publisher);
  }
};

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

struct IconKind {
  std::string_view asset;
  std::string_view extension;
};

IconKind iconKind(std::string_view bundleTarget) {
  if (bundleTarget.starts_with("darwin-")) return {"macIcon", "icns"};
  if (bundleTarget.starts_with("windows-")) return {"windowsIcon", "ico"};
  return {"windowIcon", "png"};
}

std::string iconPath(std::string_view bundleTarget) {
  return bootstrapResourceFolder(bundleTarget) + "icon." + std::string(iconKind(bundleTarget).extension);
}

// ^[A-Za-z0-9][A-Za-z0-9.-]{1,159}$
bool validRegistrationIdentifier(std::string_view id) {
  if (id.size() < 2 || id.size() > 160) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '.' && c != '-'))) return false;
  }
  return true;
}

const File* firstMember(const Bundle& bundle, std::string_view path) {
  for (const File& file : bundle.files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads at most `limit` bytes from the descriptor.
Result<std::string> readAtMost(int fd, size_t limit, const std::string& path) {
  std::string bytes(limit, '\0');
  size_t filled = 0;
  while (filled < limit) {
    ssize_t got = ::read(fd, bytes.data() + filled, limit - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failErrno("read " + path);
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

Result<std::string> readProfile(const std::string& path, int64_t declaredSize) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return failErrno("lstat " + path);
  if (!S_ISREG(status.st_mode) || status.st_size != declaredSize) return fail("native identity profile file differs");
  Descriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return failErrno("open " + path);
  struct stat opened{};
  if (::fstat(file.fd, &opened) != 0) return failErrno("fstat " + path);
  if (opened.st_dev != status.st_dev || opened.st_ino != status.st_ino) {
    return fail("native profile changed while opening");
  }
  return readAtMost(file.fd, kMaxProfileBytes + 1, path);
}

Status checkIconContainer(const std::string& path, std::string_view extension) {
  Descriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return failErrno("open " + path);
  auto head = readAtMost(file.fd, 8, path);
  if (!head) return std::unexpected(head.error());
  bool matches = false;
  if (extension == "png") {
    matches = *head == std::string_view("\x89PNG\r\n\x1a\n", 8);
  } else if (extension == "ico") {
    matches = head->size() >= 4 && std::string_view(*head).substr(0, 4) == std::string_view("\0\0\1\0", 4);
  } else if (extension == "icns") {
    matches = head->size() >= 4 && std::string_view(*head).substr(0, 4) == "icns";
  }
  if (!matches) return fail("native icon container differs");
  return {};
}

}  // namespace

Result<Presentation> presentationProfile(std::string_view profileBytes,
                                         const std::optional<ApplicationIdentity>& identity,
                                         std::string_view bundleTarget) {
  if (!identity || profileBytes.empty() || profileBytes.size() > kMaxProfileBytes) {
    return fail("missing bounded native application profile");
  }
  if (auto status = verifyApplicationIdentity(identity, bundleTarget); !status) return std::unexpected(status.error());
  if (foundation::crypto::sha256Hex(profileBytes) != identity->profileSHA256) {
    return fail("native profile digest differs");
  }
  IdentityProfile profile;
  auto decoded = foundation::json::decode(profileBytes, profile);
  if (!decoded || profile.schema != 1 || profile.project != identity->project ||
      profile.revision != identity->identityRevision || profile.names.publisher != kPublisherName) {
    return fail("native profile belongs to another edition");
  }
  if (auto status = nativeLabel(profile.names.product); !status) return std::unexpected(status.error());
  if (!validRegistrationIdentifier(identity->nativeBinding.applicationId)) {
    return fail("invalid native registration identifier");
  }
  const IconKind kind = iconKind(bundleTarget);
  auto asset = profile.assets.find(std::string(kind.asset));
  if (asset == profile.assets.end() || asset->second.bytes < 1 || asset->second.bytes > kMaxIconBytes ||
      !foundation::patterns::isDigest(asset->second.sha256)) {
    return fail("native profile icon is not pinned");
  }
  return Presentation{profile.names.product, identity->nativeBinding.applicationId, profilePath(bundleTarget),
                      iconPath(bundleTarget), asset->second.sha256, asset->second.bytes};
}

Result<Presentation> bundlePresentation(const std::string& directory, const Bundle& bundle) {
  if (!bundle.identity) {
    return Presentation{std::string(kLegacyName), std::string(kLegacyBundleIdentifier), "", iconPath(bundle.target),
                        "", 0};
  }
  const std::string profileMemberPath = profilePath(bundle.target);
  const File* profileMember = firstMember(bundle, profileMemberPath);
  if (profileMember == nullptr || profileMember->isLink() || profileMember->size < 1 ||
      profileMember->size > static_cast<int64_t>(kMaxProfileBytes) ||
      profileMember->sha256 != bundle.identity->profileSHA256) {
    return fail("closed native identity profile is missing");
  }
  auto profileFile = records::safePath(directory, profileMemberPath, false);
  if (!profileFile) return std::unexpected(profileFile.error());
  auto bytes = readProfile(*profileFile, profileMember->size);
  if (!bytes) return std::unexpected(bytes.error());
  auto presentation = presentationProfile(*bytes, bundle.identity, bundle.target);
  if (!presentation) return presentation;

  const File* icon = firstMember(bundle, presentation->iconPath);
  if (icon == nullptr || icon->isLink() || icon->size != presentation->iconSize ||
      icon->sha256 != presentation->iconDigest) {
    return fail("native icon differs from its pinned profile");
  }
  auto iconFile = records::safePath(directory, presentation->iconPath, false);
  if (!iconFile) return std::unexpected(iconFile.error());
  auto iconDigest = records::digest(*iconFile);
  if (!iconDigest) return std::unexpected(iconDigest.error());
  if (*iconDigest != presentation->iconDigest) return fail("native icon bytes differ");
  if (auto status = checkIconContainer(*iconFile, iconKind(bundle.target).extension); !status) {
    return std::unexpected(status.error());
  }
  return presentation;
}

}  // namespace bootstrap::bundles
