// Application identities, the rule by which one identity may succeed another,
// and the test of a native application name.

#include <array>
#include <cctype>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/bundles/text_internal.hpp"
#include "foundation/unicode/utf8.hpp"

namespace bootstrap::bundles {

using foundation::fail;

namespace {

// A binding value must be non-empty, at most 160 bytes, and pass text::withoutControls.
constexpr size_t kMaxBindingBytes = 160;
constexpr size_t kMaxNativeNameBytes = 160;

bool validBindingText(std::string_view value) {
  return !value.empty() && value.size() <= kMaxBindingBytes && text::withoutControls(value);
}

bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// CON, PRN, AUX, NUL, COM1-9 or LPT1-9 in any letter case, alone or before a dot.
bool reservedDeviceName(std::string_view name) {
  // Without a dot, find gives npos and substr keeps the whole name. For example, "nul.txt" has
  // stem "nul" and is reserved, while "COM10" (stem length 5) and "COM0" are not.
  const size_t dot = name.find('.');
  const std::string_view stem = name.substr(0, dot);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
    if (equalsIgnoringAsciiCase(stem, device)) return true;
  }
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
    const std::string_view prefix = stem.substr(0, 3);
    if (equalsIgnoringAsciiCase(prefix, "COM") || equalsIgnoringAsciiCase(prefix, "LPT")) return true;
  }
  return false;
}

}  // namespace

std::string bootstrapResourceFolder(std::string_view bundleTarget) {
  return bundleTarget.starts_with("darwin-") ? "Contents/Resources/bootstrap/" : "resources/bootstrap/";
}

std::string profilePath(std::string_view bundleTarget) {
  return bootstrapResourceFolder(bundleTarget) + std::string(kProfileName);
}

// An unknown bundle target gives an empty view, which verifyApplicationIdentity treats as invalid.
std::string_view identityTarget(std::string_view bundleTarget) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTargets = {{
      {"linux-amd64", "linux-x64"},
      {"windows-amd64", "win32-x64"},
      {"darwin-amd64", "darwin-x64"},
      {"darwin-arm64", "darwin-arm64"},
  }};
  for (const auto& [bundle, identity] : kTargets) {
    if (bundle == bundleTarget) return identity;
  }
  return {};
}

Status verifyApplicationIdentity(const std::optional<ApplicationIdentity>& identity, std::string_view bundleTarget) {
  if (!identity) return {};
  const ApplicationIdentity& id = *identity;
  const std::string_view expectedTarget = identityTarget(bundleTarget);
  // Length and uppercase are checked here and fall under the general error. Other non-hex
  // characters are caught in the loop below with a separate message: "ABC…" gives "invalid
  // application identity", while a 'g' gives "invalid identity digest".
  bool lowercaseDigest = id.profileSHA256.size() == 64;
  for (char c : id.profileSHA256) {
    if (c >= 'A' && c <= 'Z') lowercaseDigest = false;
  }
  // The revision must lie in 1..2^53-1, the range a JSON double holds exactly.
  if (id.identitySchema != 1 || !recognisedProject(id.project) || expectedTarget.empty() ||
      id.target != expectedTarget || id.identityRevision < 1 || id.identityRevision > kMaxIdentityRevision ||
      !lowercaseDigest) {
    return fail("invalid application identity");
  }
  for (char c : id.profileSHA256) {
    if (!isLowerHexDigit(c)) return fail("invalid identity digest");
  }
  const ApplicationBinding& binding = id.nativeBinding;
  for (const std::string* value : {&binding.installId, &binding.dataId, &binding.applicationId}) {
    if (!validBindingText(*value)) return fail("invalid native identity binding");
  }
  return {};
}

// Both identities are verified first, so an invalid current identity blocks every update, even one
// to a valid candidate.
Status preserveApplicationIdentity(const std::optional<ApplicationIdentity>& current,
                                   const std::optional<ApplicationIdentity>& candidate, std::string_view bundleTarget) {
  if (auto status = verifyApplicationIdentity(current, bundleTarget); !status) return status;
  if (auto status = verifyApplicationIdentity(candidate, bundleTarget); !status) return status;
  if (!current && !candidate) return {};
  // Moving from a legacy bundle to an identity, or dropping an identity, is refused.
  if (!current || !candidate) return fail("application identity migration needs review");
  const bool sameApplication = current->project == candidate->project && current->target == candidate->target &&
                               current->nativeBinding == candidate->nativeBinding;
  // For current revision 3 with digest X: a candidate at revision 4 passes with any digest, and
  // revision 3 passes only with digest X. Revision 3 with another digest, or revision 2, is
  // refused. Revisions may skip values.
  const bool forward = candidate->identityRevision > current->identityRevision ||
                       (candidate->identityRevision == current->identityRevision &&
                        candidate->profileSHA256 == current->profileSHA256);
  if (!sameApplication || !forward) return fail("update changes application, architecture or data identity");
  return {};
}

Status nativeLabel(std::string_view name) {
  // The explicit length of 13 keeps the embedded NUL in the set; built from the literal alone, the
  // view would end at that NUL.
  static constexpr std::string_view kForbidden("\\/:*?\"<>|\0\n\r\t", 13);
  // A trailing dot or space is refused. The checks work on bytes after the UTF-8 test.
  if (name.empty() || name.size() > kMaxNativeNameBytes || !foundation::unicode::isValidUtf8(name) ||
      name.find_first_of(kForbidden) != std::string_view::npos || name.back() == '.' || name.back() == ' ' ||
      !text::withoutControls(name)) {
    return fail("invalid native application name");
  }
  // Reserved names are tested last, so a name that fails both tests gets the general message.
  if (reservedDeviceName(name)) return fail("reserved native application name");
  return {};
}

}  // namespace bootstrap::bundles
