// qm-bootstrap-harness: quillmar-bootstrap with shorter limits for the system
// programs it waits on, for tests that wait those limits out. Everything else
// is the bootstrap itself: the same command front, modes, compiled-in
// locations, standard streams and exit status. Laid down as a machine
// baseline's bootstrap, it is that baseline's own bootstrap (its bytes are the
// recorded ones).
//
//   qm-bootstrap-harness [--prompt-limit-ms N] [--prompt-kill-wait-ms N] BOOTSTRAP-ARGUMENTS...
//
// The limits apply to the administrator prompt of --program-authorize-request.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bootstrap/command_line/dispatch.hpp"
#include "bootstrap/program_authorization/program_authorization.hpp"
#include "platform/executable_path.hpp"

int main(int argc, char** argv) {
  platform::rememberStartDirectory();
  ::signal(SIGPIPE, SIG_IGN);
  auto host = bootstrap::program_authorization::AuthorizationHost::current();
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if ((argument == "--prompt-limit-ms" || argument == "--prompt-kill-wait-ms") && i + 1 < argc) {
      const std::chrono::milliseconds limit(std::atoll(argv[++i]));
      (argument == "--prompt-limit-ms" ? host.prompt.limits.run : host.prompt.limits.killWait) = limit;
      continue;
    }
    arguments.push_back(argument);
  }
  auto handlers = bootstrap::command_line::productionHandlers();
  handlers.programAuthorize = [host](const std::string& root, const std::string& request) {
    return bootstrap::program_authorization::authorizeProgramInstallation(host, root, request);
  };
  return bootstrap::command_line::dispatch(arguments, handlers, bootstrap::command_line::processConsole());
}
