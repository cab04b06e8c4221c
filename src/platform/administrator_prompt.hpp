#pragma once
// The administrator prompt: runs one command as root once an administrator
// has agreed. Here "/usr/bin/pkexec" stands in for the original platform's
// prompt; it is given the command as an argument vector (pkexec PROGRAM ARGS),
// never as shell text, so nothing in a path can become a second word or a
// command. pkexec asks through the session's authentication agent and ends
// with 126 when the administrator refuses and 127 when it cannot ask; every
// such end, like a failure of the command itself, is a failure here.

#include <chrono>
#include <string>
#include <vector>

#include "platform/system_program.hpp"

namespace platform {

inline constexpr std::string_view kAdministratorPromptProgram = "/usr/bin/pkexec";

struct AdministratorPrompt {
  std::string program{kAdministratorPromptProgram};
  // The prompt's wait for the administrator and the command's own run.
  SystemProgramLimits limits;
};

// Runs command (command[0] an absolute path) as root through the prompt.
SystemProgramRun runAsAdministrator(const AdministratorPrompt& prompt, const std::vector<std::string>& command);

}  // namespace platform
