#include "platform/administrator_prompt.hpp"

namespace platform {

SystemProgramRun runAsAdministrator(const AdministratorPrompt& prompt, const std::vector<std::string>& command) {
  std::vector<std::string> argv;
  argv.reserve(command.size() + 1);
  argv.push_back(prompt.program);
  argv.insert(argv.end(), command.begin(), command.end());
  // The prompt finds the session's agent itself and gives the command a
  // fixed environment of its own; nothing of ours needs to reach it.
  return runSystemProgram(argv, {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C"}, prompt.limits);
}

}  // namespace platform
