#pragma once
// The administrator-prompt route to the program installation worker: when the
// privileged update broker is not there, an ordinary account can still have a
// signed installation request carried out by asking for an administrator.
//
// `--program-authorize-request` runs in the account. It proves that it is the
// machine baseline's own bootstrap (its bytes are the baseline's), that the
// baseline is admitted and that the bootstrap inside the machine root still
// has those bytes, and that the request is a regular file at an absolute
// path; only then does it ask the administrator prompt to run the machine
// root's bootstrap (never the running program, which may be an account's
// copy) as root with `--program-install-request`. The request is not
// interpreted here: the root-run worker admits it, and its outcome for the
// account is the worker's receipt. Nothing is written here.

#include <chrono>
#include <string>

#include "bootstrap/machine/machine.hpp"
#include "foundation/errors/error.hpp"
#include "platform/administrator_prompt.hpp"

namespace bootstrap::program_authorization {

using foundation::Result;
using foundation::Status;

// The limit of the whole authorised run: the administrator's answer and the
// worker's installation, as long as the update broker gives the worker.
inline constexpr std::chrono::seconds kAuthorizedRunLimit{2100};
// The request file is read (not interpreted) within the worker's own limit.
inline constexpr size_t kMaxAuthorizedRequestBytes = 67'108'864;

// What the operation takes from the computer it runs on. main() passes
// current(); tests pass temporary trees and a prompt with short limits.
struct AuthorizationHost {
  machine::MachineLocations locations;
  // This program's own executable; empty when it cannot be found (the
  // program authority is then refused).
  std::string ownExecutable;
  platform::AdministratorPrompt prompt;

  static AuthorizationHost current();
};

// The whole operation for the machine root and the request file. Success
// means the root-run installation ended with status 0. The errors of the
// machine baseline and of the program authority are returned unchanged.
Status authorizeProgramInstallation(const AuthorizationHost& host, const std::string& root,
                                    const std::string& requestPath);

// Runs the bootstrap at bootstrapPath as root through the prompt, with the
// request and the root as one argument each; every way of not finishing is
// "OS installer authorization or copy did not finish".
Status platformAuthorizeProgram(const platform::AdministratorPrompt& prompt, const std::string& bootstrapPath,
                                const std::string& root, const std::string& requestPath);

// The script the original platform's prompt is given for the same run: the
// five words as one shell command line, each single-quoted, inside
// "do shell script ... with administrator privileges".
std::string authorizationScript(const std::string& bootstrapPath, const std::string& root,
                                const std::string& requestPath);

}  // namespace bootstrap::program_authorization
