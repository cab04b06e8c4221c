// com.quillmar.systems.updater-worker UID GID HOME < frame
//
// The privileged update broker, started by quillmar-updater for one request
// of one enrolled account (see broker.hpp). It prints one receipt line and
// ends with status 0, or prints nothing and ends with status 2.

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "update_broker/broker.hpp"

int main(int argc, char** argv) {
  // A daemon that stopped listening turns the receipt write into an error
  // (status 2), not a death by signal.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  update_broker::Settings settings;
  settings.effectiveUser = ::geteuid();
  return update_broker::runBroker(arguments, STDIN_FILENO, STDOUT_FILENO, settings);
}
