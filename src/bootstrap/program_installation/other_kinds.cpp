// Where the kinds that other subsystems carry plug into the worker. Until
// those subsystems are part of the build, each fails clearly at its place,
// before anything is copied or any receipt is written.

#include "bootstrap/program_installation/worker_internal.hpp"

namespace bootstrap::program_installation::detail {

using foundation::fail;

Status installOwnerKind(const std::string& /*root*/, std::string_view /*requestBytes*/,
                        const signed_programs::ProgramInstallRequest& request) {
  // Here: installOwnerPrograms ("owner") or installOwnerUpdatePrograms
  // ("owner-update") with the root, the request bytes and the request, then
  // maintainSharedOwnerAfterCopy with the root, whose result is not used.
  if (request.kind == "owner") return fail("shared owner program relocation is not available in this build");
  return fail("shared owner program update is not available in this build");
}

Status kesraGamesAvailable() {
  // With the game ledger, "kesra-games" runs after the runtime is installed:
  // installKesraGames with the publisher folder, the runtime generation, the
  // plan, the run's ReceiptWriter and the runtime manifest; then the floor,
  // parseKesraGameWritePlan for the operation id, and the "Activated" receipt
  // (app "kesra", operationId, metadataSHA256, revision, sourceRemoved false).
  return fail("Kesra game library write is not available in this build");
}

}  // namespace bootstrap::program_installation::detail
