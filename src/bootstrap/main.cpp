// quillmar-bootstrap: one program, many modes.

#include <signal.h>

#include <string>
#include <vector>

#include "bootstrap/command_line/dispatch.hpp"
#include "platform/executable_path.hpp"

int main(int argc, char** argv) {
  platform::rememberStartDirectory();
  // Writes to a closed pipe must fail as errors, never end the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return bootstrap::command_line::dispatch(arguments, bootstrap::command_line::productionHandlers(),
                                           bootstrap::command_line::processConsole());
}
