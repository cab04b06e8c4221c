/*
 * Checks, from an ordinary account, that the machine root's baseline and bootstrap are intact and
 * that the request file is usable, then has the administrator prompt run that root's bootstrap as
 * the installation worker. authorizeProgramInstallation makes the checks in a fixed order and
 * hands off to platformAuthorizeProgram. That function and authorizationScript both build their
 * words with workerCommand, so the prompt's run and the script carry the same five words in the
 * same order.
 */
#include <sys/stat.h>

#include <array>

#include "bootstrap/program_authorization/program_authorization.hpp"
#include "bootstrap/records/records.hpp"
#include "bootstrap/signed_programs/signed_programs.hpp"
#include "foundation/paths/lexical.hpp"
#include "platform/executable_path.hpp"
#include "platform/locations.hpp"
#include "platform/native_scripts.hpp"

namespace bootstrap::program_authorization {

using foundation::fail;
namespace paths = foundation::paths;

namespace {

// Five separate words: the program path as its own first word, then each flag followed by its
// value, so no value is joined to a flag or to another value.
std::array<std::string, 5> workerCommand(const std::string& bootstrapPath, const std::string& root,
                                         const std::string& requestPath) {
  return {bootstrapPath, "--program-install-request", requestPath, "--root", root};
}

}  // namespace

AuthorizationHost AuthorizationHost::current() {
  AuthorizationHost host;
  host.locations = {std::string(platform::locations::kApplications),
                    std::string(platform::locations::kLinuxMachineRootBase)};
  // A missing path is not an error here; it surfaces later, when the program authority is checked.
  if (auto executable = platform::ownExecutablePath()) host.ownExecutable = *executable;
  // Only the run limit is set; the prompt's other limits keep their defaults.
  host.prompt.limits.run = kAuthorizedRunLimit;
  return host;
}

Status authorizeProgramInstallation(const AuthorizationHost& host, const std::string& root,
                                    const std::string& requestPath) {
  // Only the baseline's own bootstrap may ask: the authority is read only by
  // a program whose bytes are the baseline's bootstrap.
  if (auto authority = signed_programs::programAuthority(host.locations, root, host.ownExecutable); !authority) {
    return std::unexpected(authority.error());
  }
  // The request must be readable as a regular file; the worker interprets it.
  if (auto request = signed_programs::programRead(requestPath, kMaxAuthorizedRequestBytes); !request) {
    return std::unexpected(request.error());
  }
  // Read only after the authority and the request have passed, so their errors are reported first.
  auto baseline = machine::machineRecord(host.locations, root);
  if (!baseline) return std::unexpected(baseline.error());
  // What the prompt will run as root is the machine root's bootstrap, which
  // must still be the baseline's.
  const std::string bootstrapPath = paths::join(root, machine::kBaselineBootstrap);
  // A missing or unreadable bootstrap fails with the same message as one whose digest differs.
  auto installed = records::digest(bootstrapPath);
  if (!installed || *installed != baseline->bootstrapSHA256) return fail("installed OS entry differs");
  if (!paths::isAbsolute(requestPath)) return fail("absolute installer request required");
  struct stat status{};
  // lstat does not follow a final symbolic link, so a request path that is itself a link counts as
  // unavailable.
  if (::lstat(requestPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return fail("installer request unavailable");
  }
  return platformAuthorizeProgram(host.prompt, bootstrapPath, root, requestPath);
}

Status platformAuthorizeProgram(const platform::AdministratorPrompt& prompt, const std::string& bootstrapPath,
                                const std::string& root, const std::string& requestPath) {
  const auto command = workerCommand(bootstrapPath, root, requestPath);
  auto ran = platform::runAsAdministrator(prompt, {command.begin(), command.end()});
  // Every failing status gives the same error; the captured output is not read.
  if (!ran.status) return fail("OS installer authorization or copy did not finish");
  return {};
}

std::string authorizationScript(const std::string& bootstrapPath, const std::string& root,
                                const std::string& requestPath) {
  const auto command = workerCommand(bootstrapPath, root, requestPath);
  // Built from the same workerCommand words as the prompt's run.
  return platform::native_scripts::administratorShellScript(platform::native_scripts::shellCommandLine(command));
}

}  // namespace bootstrap::program_authorization
