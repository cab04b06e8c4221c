// qm-private-root-run: runs one command as root inside a fresh private root
// (tests/support/private_root.hpp) and prints what it wrote, for trying the
// root-run modes by hand at the compiled-in locations without changing the
// host. Everything the command leaves behind goes with the root.
//
//   qm-private-root-run PROGRAM [ARGUMENT]...
//
// PROGRAM is an absolute path inside the root: the build tree is bound
// read-only at its own path, /usr and /etc are the host's. The command runs
// with PATH=/usr/bin:/bin, HOME=/var/root and LANG=C.UTF-8, for at most ten
// minutes; the exit status is the command's (128 + the signal when one ended
// it).

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/private_root.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: qm-private-root-run PROGRAM [ARGUMENT]...\n", stderr);
    return 2;
  }
  auto root = qm::test::PrivateRoot::start();
  if (!root) {
    std::fprintf(stderr, "qm-private-root-run: %s\n", root.error().text().c_str());
    return 1;
  }
  auto ran = (*root)->run({.argv = std::vector<std::string>(argv + 1, argv + argc),
                           .environment = {"PATH=/usr/bin:/bin", "HOME=/var/root", "LANG=C.UTF-8"},
                           .deadline = std::chrono::minutes(10)});
  if (!ran) {
    std::fprintf(stderr, "qm-private-root-run: %s\n", ran.error().text().c_str());
    return 1;
  }
  std::fwrite(ran->output.data(), 1, ran->output.size(), stdout);
  std::fwrite(ran->errors.data(), 1, ran->errors.size(), stderr);
  return ran->end == qm::test::Outcome::End::exited ? ran->code : 128 + ran->code;
}
