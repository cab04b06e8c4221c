#pragma once
// The program installation worker: `--program-install-request` run as root
// carries out one signed program installation for an ordinary account.
//
// The account prepares a request file and unpacked program folders; the
// worker admits the request against the program authority of the machine
// baseline, installs runtime generations into the Systems program folder
// ("library-generations/runtime-<hash>"), runs the runtime's own copy program
// for component work, and leaves a receipt ("installer-jobs/<token>.json")
// that the account can read. A request is named by its 32-digit token; the
// same token with the same bytes is answered from a final receipt without
// doing the work again, and a token is never taken over by other bytes.
//
// One installation runs at a time: "program-install.lock" in the Systems
// program folder is held exclusively for the whole run (lockPublisherPrograms,
// also taken by the native package phases), then the machine root's
// installation lock.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrap/machine/machine.hpp"
#include "bootstrap/signed_programs/signed_programs.hpp"
#include "foundation/errors/error.hpp"
#include "foundation/files/files.hpp"
#include "foundation/json/json.hpp"
#include "foundation/time/rfc3339.hpp"

namespace bootstrap::program_installation {

using foundation::Result;
using foundation::Status;

inline constexpr size_t kMaxRequestBytes = 67'108'864;
inline constexpr std::string_view kInstallerLockName = "program-install.lock";
inline constexpr std::string_view kSequenceFloorName = "program-sequence-floor.json";
inline constexpr std::string_view kJobsFolderName = "installer-jobs";
inline constexpr std::string_view kLibraryGenerationsName = "library-generations";
inline constexpr std::string_view kProofFolderPrefix = "proof-";
inline constexpr std::string_view kOperationName = "operation.json";
inline constexpr std::chrono::seconds kCopyProgramTimeLimit{1800};

// The codes a copy program may report when it fails ({"state":"Error","code":...}).
inline constexpr std::array<std::string_view, 11> kCopyProgramFailureCodes = {
    "PROGRAM_INSTALL_DISK_FULL",
    "INSTALLER_CATALOGUE_CHANGED",
    "PROGRAM_INSTALL_ACCESS_DENIED",
    "PROGRAM_INSTALL_INPUT_MISSING",
    "PROGRAM_INSTALL_MODULE_MISSING",
    "PROGRAM_INSTALL_RECORD_INVALID",
    "INSTALLER_COMPONENT_NOT_ADMITTED",
    "OS_INSTALLER_AUTHORIZATION_REQUIRED",
    "INSTALLER_OPERATION_LOCATION_INVALID",
    "INSTALLER_PUBLISHER_IDENTITY_INVALID",
    "INSTALLER_MIGRATION_CATALOGUE_INVALID",
};
// Any failure after the "Working" receipt that has no code of its own.
inline constexpr std::string_view kCopyFailed = "PROGRAM_INSTALL_COPY_FAILED";
// The copy program ended well, but its result was refused.
inline constexpr std::string_view kReceiptInvalid = "PROGRAM_INSTALL_RECEIPT_INVALID";
// A source failed verification while the proofs were gathered.
inline constexpr std::string_view kAuthorityInvalid = "INSTALLER_AUTHORITY_INVALID";

// What a run takes from its surroundings. main() passes current(); tests pass
// temporary trees, a fixed clock, their own environment and short limits.
struct WorkerHost {
  machine::MachineLocations locations;
  // This program's own executable: the program authority is trusted only
  // when its bytes are the baseline's bootstrap.
  std::string ownExecutable;
  std::function<foundation::time::Instant()> now;
  // This program's environment ("NAME=value"); the copy program gets the few
  // variables it may see from it.
  std::vector<std::string> environment;
  std::chrono::milliseconds copyTimeLimit = kCopyProgramTimeLimit;

  static Result<WorkerHost> current();
};

// The whole run for the request file at requestPath and the machine root.
// Success means the receipt holds a final state.
Status installMachinePrograms(const WorkerHost& host, const std::string& root, const std::string& requestPath);

// ---- the installer lock

// Held until release() or the end of its life.
class PublisherProgramsLock {
 public:
  PublisherProgramsLock(foundation::files::Folder systems, foundation::files::Fd lock)
      : systems_(std::move(systems)), lock_(std::move(lock)) {}
  PublisherProgramsLock(PublisherProgramsLock&&) noexcept = default;
  PublisherProgramsLock& operator=(PublisherProgramsLock&&) noexcept = default;
  void release() { lock_ = foundation::files::Fd(); }
  // The Systems program folder the lock was taken in.
  const foundation::files::Folder& systems() const { return systems_; }

 private:
  foundation::files::Folder systems_;
  foundation::files::Fd lock_;
};

// Prepares the Systems program folder (publisher folder without links, 0755;
// the Systems folder and its marker) and takes "program-install.lock"
// exclusively without waiting: "shared programme lifetime is occupied" when
// another run holds it, "unknown shared installer lock retained" when the
// lock file is not an empty regular file.
Result<PublisherProgramsLock> lockPublisherPrograms(const machine::MachineLocations& locations);

// ---- runtime generations

// Installs one admitted runtime from the account's source folder into
// "library-generations/runtime-<hash>" (the hash of the source record, which
// may name an older envelope of the same content) and returns that folder.
// Partial copies of an interrupted run are continued; nothing is removed.
Result<foundation::files::Folder> installProgramRuntime(const signed_programs::ProgramEnvelope& envelope,
                                                        const std::string& sourceDirectory, const std::string& hash,
                                                        const signed_programs::ProgramManifest& manifest,
                                                        const foundation::files::Folder& systems,
                                                        const signed_programs::Ed25519PublicKey& key);

// ---- checks of plans and copy program results

// The "component-retention" plan: exactly one object of exactly schema 1,
// project "vuro", operation "retire", the request's token and the publisher
// folder; the request carries no authorities and no owner sources.
// "component maintenance request differs" otherwise.
Status validateComponentRetentionRequest(std::string_view publisherDirectory,
                                         const signed_programs::ProgramInstallRequest& request);

// A successful copy program's result object for the kind and token.
bool validProgramWorkerResult(std::string_view kind, std::string_view token, const foundation::json::Value& result);

// The code of a failed copy program's output: one of kCopyProgramFailureCodes
// when the output is exactly {"state":"Error","code":<code>} (at most 1,024
// bytes), kCopyFailed otherwise.
std::string programWorkerFailureCode(std::string_view output);

// ---- receipts

// Writes "installer-jobs/<token>.json" (mode 0644) for one request: the given
// members plus schema, project, token, state and requestSHA256, all members
// sorted by name. Kinds that write their own final receipt are handed one.
class ReceiptWriter {
 public:
  ReceiptWriter(foundation::files::Folder jobs, std::string token, std::string requestSHA256)
      : jobs_(std::move(jobs)), token_(std::move(token)), requestSHA256_(std::move(requestSHA256)) {}
  Status write(std::string_view state, std::vector<foundation::json::Value::Member> members = {});
  // A successful write of an "Error" receipt with the code.
  Status writeError(std::string_view code);
  // An "Error" receipt has been written by this writer.
  bool errorWritten() const { return errorWritten_; }

 private:
  foundation::files::Folder jobs_;
  std::string token_;
  std::string requestSHA256_;
  bool errorWritten_ = false;
};

}  // namespace bootstrap::program_installation
