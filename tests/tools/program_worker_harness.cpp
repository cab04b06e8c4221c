// qm-program-worker-harness: the program installation worker of
// quillmar-bootstrap with the copy program's time limit set by the test
//
//   qm-program-worker-harness <copy limit in milliseconds> <request file> <machine root>
//
// Everything else is as in `quillmar-bootstrap --program-install-request`:
// the compiled-in locations, this program's own executable (tests lay the
// harness as the machine baseline's bootstrap so that the program authority
// trusts it) and its environment. The error, if any, goes to standard error
// and the exit status is 1.

#include <chrono>
#include <cstdio>
#include <string>

#include "bootstrap/program_installation/program_installation.hpp"
#include "platform/executable_path.hpp"

int main(int argc, char** argv) {
  platform::rememberStartDirectory();
  if (argc != 4) {
    std::fputs("usage: qm-program-worker-harness <copy limit ms> <request file> <machine root>\n", stderr);
    return 2;
  }
  auto host = bootstrap::program_installation::WorkerHost::current();
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().text().c_str());
    return 1;
  }
  host->copyTimeLimit = std::chrono::milliseconds(std::stoll(argv[1]));
  auto done = bootstrap::program_installation::installMachinePrograms(*host, argv[3], argv[2]);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().text().c_str());
    return 1;
  }
  return 0;
}
