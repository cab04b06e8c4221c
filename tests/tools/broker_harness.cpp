// qm-broker-harness: the update broker with shorter limits and its reasons
// told, for tests. Everything else is the broker program itself: the same
// compiled-in locations, arguments, standard input and output, and exit
// status.
//
//   qm-broker-harness [--file-read-limit-ms N] [--worker-limit-ms N] UID GID HOME < frame
//
// The reason of a refusal, which the broker itself never shows, is written to
// standard error as "reason: <text>" (one line per reason line).

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "update_broker/broker.hpp"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  update_broker::Settings settings;
  settings.effectiveUser = ::geteuid();
  settings.reason = [](const foundation::Error& reason) { std::fprintf(stderr, "reason: %s\n", reason.text().c_str()); };
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if ((argument == "--file-read-limit-ms" || argument == "--worker-limit-ms") && i + 1 < argc) {
      const std::chrono::milliseconds limit(std::atoll(argv[++i]));
      (argument == "--worker-limit-ms" ? settings.limits.worker : settings.limits.fileRead) = limit;
      continue;
    }
    arguments.push_back(argument);
  }
  return update_broker::runBroker(arguments, STDIN_FILENO, STDOUT_FILENO, settings);
}
