#pragma once
// Shared by the steps of one worker run; not part of the folder's door.

#include <optional>
#include <string>

#include "bootstrap/program_installation/program_installation.hpp"

namespace bootstrap::program_installation::detail {

// Everything one run has established by the time it does its kind's work.
struct Run {
  const WorkerHost& host;
  const signed_programs::ProgramInstallRequest& request;
  signed_programs::Ed25519PublicKey key{};
  foundation::files::Folder systems;
  foundation::files::Folder jobs;
  // The request's runtime: M and its hash.
  signed_programs::AdmittedProgram runtime;
  ReceiptWriter& receipts;
};

// "components" and "component-retention" after the runtime is in place: the
// proofs, the operation file and the copy program. Returns the copy program's
// result object once it is accepted; writes the "Error" receipts that carry a
// code of their own.
Result<foundation::json::Value> runCopyProgram(Run& run, const foundation::files::Folder& generation);

// The variables of the worker's own environment that the copy program may
// see: TMP, PATH, TEMP, HOME, LANG, LC_ALL, WINDIR, COMSPEC, SYSTEMROOT,
// PROGRAMFILES and PROGRAMW6432, names compared in upper case, passed on as
// they are.
std::vector<std::string> copyProgramEnvironment(const std::vector<std::string>& environment);

// Removes a proof folder of this token left behind by an earlier run.
Status removeProofFolder(const foundation::files::Folder& jobs, const std::string& token);

// ---- the work of kinds that other subsystems carry (not part of this build)

// "owner" and "owner-update": relocation and update of the shared owner
// programs, then the shared owner maintenance, under the installer lock.
Status installOwnerKind(const std::string& root, std::string_view requestBytes,
                        const signed_programs::ProgramInstallRequest& request);
// "kesra-games": refused before any copy or receipt while the game ledger is
// not part of the build.
Status kesraGamesAvailable();

}  // namespace bootstrap::program_installation::detail
