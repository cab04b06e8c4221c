// "--kesra-writer-cancel": run by the account itself, it cancels its own
// pending writer. The account writes the cancellation into its own cache
// folder; the root-run writer finds it at its next liveness check and stops.

#include <unistd.h>

#include "bootstrap/game_ledger/game_ledger.hpp"
#include "bootstrap/records/records.hpp"
#include "foundation/files/files.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/patterns/patterns.hpp"
#include "platform/executable_path.hpp"
#include "platform/locations.hpp"

namespace bootstrap::game_ledger {

using foundation::fail;
using foundation::patterns::isDigest;
using foundation::patterns::isUuidV4;
namespace paths = foundation::paths;

namespace {

// Cap of 32 KiB on the cancellation request read from input.
constexpr size_t kRequestLimit = 32'768;
// Cap of 1 MiB on the protected machine baseline record.
constexpr size_t kMachineRecordLimit = 1'048'576;

}  // namespace

// A failed executable lookup leaves ownExecutable empty, which kesraReadInstallation then refuses.
KesraCommandHost KesraCommandHost::current() {
  KesraCommandHost host;
  host.locations = {std::string(platform::locations::kApplications),
                    std::string(platform::locations::kLinuxMachineRootBase)};
  host.ownExecutable = platform::ownExecutablePath().value_or("");
  host.observe = observeKesraGameProcess;
  return host;
}

// Accepts only the main machine root or the historical one, then requires a readable protected
// baseline record, a machine record whose identity passes vuroBinding, and this executable being
// the baseline bootstrap under that root with the recorded digest.
Status kesraReadInstallation(const KesraCommandHost& host, const std::string& root) {
  using signed_programs::sameOwnerPath;
  if (!sameOwnerPath(root, host.locations.mainMachineRoot()) &&
      !sameOwnerPath(root, host.locations.historicalVuroMachineRoot())) {
    return fail("Kesra reader requires the installed Systems entry");
  }
  auto bytes = signed_programs::readProtectedOwnerBytes(paths::join(root, machine::kMachineBaselineRecord),
                                                        kMachineRecordLimit);
  if (!bytes) return std::unexpected(bytes.error());
  auto baseline = machine::machineRecord(host.locations, root);
  if (!baseline) return std::unexpected(baseline.error());
  if (!baseline->identity || !machine::vuroBinding(*baseline->identity)) {
    return fail("Kesra reader installed identity differs");
  }
  if (host.ownExecutable.empty()) return fail("cannot find executable path");
  auto own = records::digest(host.ownExecutable);
  // Both the content digest and the location must match, so a copy of the bootstrap elsewhere is
  // refused.
  if (!own || *own != baseline->bootstrapSHA256 ||
      !sameOwnerPath(host.ownExecutable, paths::join(root, machine::kBaselineBootstrap))) {
    return fail("Kesra reader bootstrap differs");
  }
  return {};
}

// Confirms the installation, reads one bounded request from input, validates its identifiers and
// refuses recovery selection. It then opens the principal's journal, checks the namespace, reads
// the lease, and asks the reservation to cancel on the account's behalf. The answer reports that
// cancellation was requested, not that it is complete.
Result<json::Value> cancelKesraWriterRequest(const KesraCommandHost& host, const std::string& root, int input) {
  if (auto installed = kesraReadInstallation(host, root); !installed) return std::unexpected(installed.error());
  auto bytes = foundation::files::readBounded(input, kRequestLimit);
  // The size is compared again after the bounded read.
  if (!bytes || bytes->size() > kRequestLimit) return fail("Kesra cancellation exceeds limit");
  KesraGameCommitRequest request;
  if (!decodeKesraGameRecord(*bytes, request) || request.schema != 1 || !isUuidV4(request.principalInstallationId) ||
      !isUuidV4(request.namespaceId) || !isUuidV4(request.operationId) || !isUuidV4(request.reservationId) ||
      !isDigest(request.leaseToken)) {
    return fail("Kesra cancellation request differs");
  }
  // A request naming a recovery operation is refused; only the reservation it names can be
  // cancelled.
  if (!request.recoveryOperationId.empty()) return fail("Kesra cancellation selects only its actual reservation");
  auto journal = openKesraGameJournal(host.locations.publisherDirectory(), request.principalInstallationId);
  if (!journal) return std::unexpected(journal.error());
  // The journal and the reservation handle both use the host's process observer.
  journal->observe = host.observe;
  if (request.namespaceId != journal->scope.namespaceId) return fail("Kesra cancellation namespace differs");
  // The lease must match the operation, reservation and lease token together.
  auto row = readKesraGameLease(*journal, request.operationId, request.reservationId, request.leaseToken,
                                host.observe);
  if (!row) return std::unexpected(row.error());
  const KesraGameReservation handle{*journal,    request.operationId, request.reservationId, request.leaseToken, {},
                                    std::move(*row), host.observe};
  if (auto cancelled = handle.cancelForAccount(); !cancelled) return std::unexpected(cancelled.error());
  // ready is false because the writer only stops when it next finds the cancellation.
  return json::Value::object({{"schema", json::Value::integer(1)},
                              {"app", json::Value::string(std::string(kAppId))},
                              {"operationId", json::Value::string(request.operationId)},
                              {"reservationId", json::Value::string(request.reservationId)},
                              {"state", json::Value::string("CancellationRequested")},
                              {"ready", json::Value::boolean(false)}});
}

}  // namespace bootstrap::game_ledger
