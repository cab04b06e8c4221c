// Admission of the machine baseline record "machine-installation.json".

#include <sys/stat.h>

#include "bootstrap/machine/machine.hpp"
#include "bootstrap/records/records.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/patterns/patterns.hpp"

namespace bootstrap::machine {

using foundation::fail;
using foundation::failErrno;
namespace paths = foundation::paths;

namespace {

constexpr std::string_view kBaselineTarget = "darwin-amd64";

// Only the native installer, running as root, may have written the record.
Status protectedRecord(const std::string& path) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return failErrno("lstat " + path);
  if (status.st_uid != 0 || (status.st_mode & 022) != 0) return fail("unprotected OS baseline record refused");
  return {};
}

bool wellFormed(const MachineBaseline& record) {
  const auto protocol = [](int64_t value) { return value == 0 || value == 1; };
  return protocol(record.uninstallFenceProtocol) && protocol(record.ownerUsageProtocol) &&
         (record.uninstallFenceProtocol == 0 || record.ownerUsageProtocol == 1) && record.schema == 1 &&
         record.target == kBaselineTarget && foundation::patterns::isDigest(record.generation) &&
         foundation::patterns::isDigest(record.bootstrapSHA256) && record.identity.has_value();
}

// Only an absent record may read as "not found": a baseline whose record is
// there but whose generation or folders are missing is damaged, and callers
// that take "not found" for "no baseline" must not run past it.
foundation::Error damaged(foundation::Error error) {
  if (!error.notFound()) return error;
  return foundation::Error(error.text());
}

// Every folder from the root up to "/" (excluded) is a real directory: a
// location reached through a link could be moved under the reader.
Status unlinkedUpToTop(const std::string& root) {
  for (std::string path = root; path != "/" && path != "."; path = paths::dir(path)) {
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) return failErrno("lstat " + path);
    if (!S_ISDIR(status.st_mode)) return fail("linked OS application location refused");
  }
  return {};
}

}  // namespace

Result<MachineBaseline> machineRecord(const MachineLocations& locations, const std::string& givenRoot) {
  // Everything below is read at the cleaned root, the same path whose
  // location and folders are checked: a ".." after a link would otherwise
  // make the kernel read elsewhere than the text says.
  const std::string root = paths::clean(givenRoot);
  auto recordPath = records::safePath(root, kMachineBaselineRecord, false);
  if (!recordPath) return std::unexpected(recordPath.error());
  if (auto status = protectedRecord(*recordPath); !status) return std::unexpected(status.error());
  MachineBaseline record;
  if (auto read = records::readJSON(*recordPath, record); !read) return std::unexpected(read.error());
  if (!wellFormed(record)) return fail("invalid native OS baseline");
  if (auto status = bundles::verifyApplicationIdentity(record.identity, record.target); !status) {
    return std::unexpected(status.error());
  }

  auto generation = records::safePath(root, std::string(kBaselineGenerations) + "/" + record.generation, false);
  if (!generation) return std::unexpected(damaged(generation.error()));
  bundles::Bundle bundle;
  if (auto read = records::readJSON(paths::join(*generation, bundles::kDescriptorName), bundle); !read) {
    return std::unexpected(damaged(read.error()));
  }
  if (bundle.identity != record.identity) return fail("protected baseline identity differs");
  auto presentation = bundles::bundlePresentation(*generation, bundle);
  if (!presentation) return std::unexpected(damaged(presentation.error()));

  auto standardRoot =
      standardProgramRoot(locations, record.target, presentation->nativeName, record.identity->nativeBinding.installId);
  if (!standardRoot) return std::unexpected(standardRoot.error());
  if (!recognizedMachineRoot(locations, root, *standardRoot, record.target, record.identity)) {
    return fail("OS baseline outside standard location");
  }
  if (auto status = unlinkedUpToTop(root); !status) return std::unexpected(damaged(status.error()));
  return record;
}

}  // namespace bootstrap::machine
