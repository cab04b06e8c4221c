/*
 * Builds the Handlers table that dispatch runs in production. Each field is a lambda that either
 * forwards to a subsystem entry point together with that subsystem's current host, or, for a mode
 * absent from this build, returns an error naming the mode. The one wired Kesra JSON mode turns
 * its answer into JSON text. The supervise and launch handlers first ask the process to adopt
 * orphaned descendants. A fresh table is built on each call, and the handlers share no state.
 */
#include <unistd.h>

#include "bootstrap/command_line/dispatch.hpp"
#include "bootstrap/game_ledger/game_ledger.hpp"
#include "bootstrap/installation/installation.hpp"
#include "bootstrap/launch/launch.hpp"
#include "bootstrap/machine/machine.hpp"
#include "bootstrap/native_package/native_package.hpp"
#include "bootstrap/program_authorization/program_authorization.hpp"
#include "bootstrap/program_installation/program_installation.hpp"
#include "bootstrap/supervision/supervision.hpp"
#include "foundation/process/process.hpp"
#include "platform/executable_path.hpp"
#include "platform/locations.hpp"

namespace bootstrap::command_line {

namespace {

// A supervising process collects the application and its descendants itself
// when their parents end, so that confirming a stopped group never waits for
// PID 1. Without it (an old kernel) PID 1 collects them, only later.
void collectOrphansHere() { (void)foundation::process::adoptOrphans(); }

// A mode whose subsystem is not part of this build fails with a clear error.
foundation::Error notBuilt(std::string_view mode) {
  // The message is the mode name followed by a fixed suffix, e.g. "owner bind is not available in
  // this build".
  return foundation::Error(std::string(mode) + " is not available in this build");
}

}  // namespace

Handlers productionHandlers() {
  Handlers handlers;
  // Factory for the Kesra modes that are not built. Each returned lambda ignores root and input
  // and captures only the mode pointer, so the name must outlive the handler; the string literals
  // passed below do.
  auto kesra = [](const char* mode) {
    return [mode](const std::string&, int) -> Result<std::string> { return std::unexpected(notBuilt(mode)); };
  };
  handlers.kesraPersonalStateCommit = kesra("Kesra personal state commit");
  handlers.kesraPersonalLibraryCleanup = kesra("Kesra personal library cleanup");
  // The only wired Kesra mode. An error from the cancellation passes through unchanged; a success
  // becomes compact JSON text for the console.
  handlers.kesraWriterCancel = [](const std::string& root, int input) -> Result<std::string> {
    auto answer = game_ledger::cancelKesraWriterRequest(game_ledger::KesraCommandHost::current(), root, input);
    if (!answer) return std::unexpected(answer.error());
    return foundation::json::encode(*answer);
  };
  handlers.kesraStorageRead = kesra("Kesra storage read");
  handlers.machinePackagePhase = [](const std::string& root, const std::string& phase, int input) {
    return native_package::machinePackagePhase(native_package::PackageHost::current(), root, phase, input);
  };
  handlers.groupGuard = [](LineReader& reader, const supervision::GuardSpec& guard) {
    return supervision::runGroupGuard(reader, guard);
  };
  handlers.supervise = [](LineReader& reader, const supervision::Spec& spec) {
    // The adoption result is discarded, so supervision still runs when adoption is unavailable.
    collectOrphansHere();
    // Only the line reader is supplied; the first and third arguments are null.
    return supervision::supervise(nullptr, &reader, nullptr, spec);
  };
  auto requestMode = [](const char* mode) {
    return [mode](const std::string&, const std::string&) -> Status { return std::unexpected(notBuilt(mode)); };
  };
  handlers.ownerBind = requestMode("owner bind");
  handlers.programAuthorize = [](const std::string& root, const std::string& request) {
    return program_authorization::authorizeProgramInstallation(program_authorization::AuthorizationHost::current(),
                                                              root, request);
  };
  // Unlike the other hosts here, WorkerHost::current can fail, so its error is returned before any
  // installation starts.
  handlers.programInstall = [](const std::string& root, const std::string& request) -> Status {
    auto host = program_installation::WorkerHost::current();
    if (!host) return std::unexpected(host.error());
    return program_installation::installMachinePrograms(*host, root, request);
  };
  handlers.machineUninstall = [](const std::string& root) {
    return native_package::openMachineUninstaller(native_package::UninstallHost::current(), root);
  };
  handlers.recoverOwner = [](const std::string& root) { return supervision::recoverInstalledOwner(root); };
  handlers.install = [](const InstallRequest& request) {
    return installation::installOwned(request, installation::InstallHost::current());
  };
  handlers.uninstall = [](const std::string& root) {
    // Uninstall needs only the home location from the install host.
    return installation::uninstall(root, installation::InstallHost::current().home);
  };
  handlers.forwardManagedMachineWindow = [](const std::string& root, const LaunchState& state) -> Result<bool> {
    // This uses the window client of default-constructed LaunchOptions, not
    // LaunchOptions::current() as the launch handler does.
    return machine::forwardManagedMachineWindow(root, state.windowIntents, machine::MachineHost::current(),
                                                launch::LaunchOptions().windowClient);
  };
  handlers.launch = [](const std::string& root, const LaunchState& given) -> Status {
    collectOrphansHere();
    // The launch is resolved from the installed root first; on failure nothing is launched and the
    // error is returned.
    auto resolved = machine::resolveMachineLaunch(root, machine::MachineHost::current());
    if (!resolved) return std::unexpected(resolved.error());
    // The caller's state is const, so a local copy is what launchInstalled receives.
    LaunchState state = given;
    return launch::launchInstalled(*resolved, state, launch::LaunchOptions::current());
  };
  handlers.newIndividualWindowRequest = [](const std::string& target) {
    return supervision::newIndividualWindowRequest(target);
  };
  handlers.executablePath = [] { return platform::ownExecutablePath(); };
  // The default root is derived from this executable's path and the platform publisher directory.
  handlers.defaultInstallationRoot = [](const std::string& executable) {
    return machine::defaultInstallationRoot(executable, platform::locations::kPublisherDirectory);
  };
  return handlers;
}

}  // namespace bootstrap::command_line
