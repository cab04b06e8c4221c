// A start from the machine baseline whose account already runs the
// application from its machine installation only hands the window requests
// over, before anything is resolved, locked or written.

#include "bootstrap/machine/machine.hpp"
#include "bootstrap/records/records.hpp"
#include "bootstrap/supervision/supervision.hpp"
#include "foundation/files/files.hpp"
#include "foundation/paths/lexical.hpp"

namespace bootstrap::machine {

namespace files = foundation::files;
namespace paths = foundation::paths;
using installation::Installation;
using supervision::ManagedWindowRecord;

namespace {

// The running supervisor's window record, when one of the current generation
// exists. A record of an older generation means the application that wrote it
// is not the one to hand over to: nothing found, no error.
Result<std::optional<ManagedWindowRecord>> runningWindowOwner(const std::string& account) {
  auto current = supervision::readInstalledWindowRecordBound(account, true);
  if (current) return current;
  auto older = supervision::readInstalledWindowRecordBound(account, false);
  if (older && *older) return std::optional<ManagedWindowRecord>();
  return std::unexpected(current.error());
}

// The account half of the hand-over: the account's machine installation at
// `account` must belong to this baseline (same machine root, compatible
// identity) and its supervisor must have published a window record of the
// current generation; the intents then go to that application in order.
Result<bool> forwardManagedMachineAccount(const std::string& account, const std::string& root,
                                          const MachineBaseline& baseline,
                                          const std::vector<supervision::ManagedWindowRequest>& intents,
                                          foundation::http::ClientLimits limits) {
  Installation record;
  if (auto read = records::readJSON(paths::join(account, installation::kInstallationRecord), record); !read) {
    if (read.error().notFound()) return false;
    return std::unexpected(read.error());
  }
  if (paths::clean(record.machineRoot) != paths::clean(root) ||
      !compatibleMachineAccountIdentity(baseline.identity, record.identity, baseline.target)) {
    return false;
  }

  auto owner = runningWindowOwner(account);
  if (!owner) return std::unexpected(owner.error());
  if (!*owner) return false;
  const auto requests = supervision::windowHandOverRequests(intents);
  supervision::WindowDelivery delivery = supervision::deliverWindowRequests(**owner, requests, limits);
  if (delivery.delivered == requests.size()) return true;
  // Nothing delivered: no application answers there, and the launch goes on.
  // Part of the requests delivered: the application runs but refused the rest.
  if (delivery.delivered == 0) return false;
  return std::unexpected(*delivery.failure);
}

}  // namespace

Result<bool> forwardManagedMachineWindow(const std::string& root,
                                         const std::vector<supervision::ManagedWindowRequest>& intents,
                                         const MachineHost& host, foundation::http::ClientLimits limits) {
  auto entry = files::entryAt(paths::join(root, kMachineBaselineRecord));
  if (!entry) {
    if (entry.error().notFound()) return false;
    return std::unexpected(entry.error());
  }
  if (auto status = entry->folder.status(entry->name); !status) {
    if (status.error().notFound()) return false;
    return std::unexpected(status.error());
  }
  auto baseline = machineRecord(host.locations, root);
  if (!baseline) return std::unexpected(baseline.error());
  // Only the Systems application takes window requests.
  if (baseline->identity->project != "vuro") return false;

  auto base = standardAccountBase(host.home);
  if (!base) return std::unexpected(base.error());
  const std::string account = paths::join(*base, "Quillmar", "Applications",
                                          baseline->identity->nativeBinding.installId, kMachineAccountFolder);
  return forwardManagedMachineAccount(account, root, *baseline, intents, limits);
}

}  // namespace bootstrap::machine
