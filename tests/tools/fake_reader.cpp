// qm-fake-reader: stands in for "/usr/bin/head" inside a private root, so a
// test sees how the update broker runs its file reader. It records how it was
// started as /tmp/fake-reader/record-<pid> (the facts of process_facts.hpp;
// the folder must be writable by the account it runs as), then does what
// "head -c COUNT -- PATH" does. When /tmp/fake-reader/hang exists it sleeps
// for ten minutes instead.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "process_facts.hpp"

int main(int argc, char** argv) {
  namespace facts = qm::test::facts;
  facts::writeRecord("/tmp/fake-reader", facts::startFacts(argc, argv, facts::descriptors()));
  if (access("/tmp/fake-reader/hang", F_OK) == 0) {
    sleep(600);
    return 0;
  }
  if (argc != 5 || std::string(argv[1]) != "-c" || std::string(argv[3]) != "--") return 64;
  long long left = std::atoll(argv[2]);
  int fd = open(argv[4], O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  char chunk[65536];
  while (left > 0) {
    ssize_t got = read(fd, chunk, static_cast<size_t>(std::min<long long>(left, sizeof chunk)));
    if (got < 0) return 1;
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t wrote = write(1, chunk + done, static_cast<size_t>(got - done));
      if (wrote <= 0) return 1;
      done += wrote;
    }
    left -= got;
  }
  return 0;
}
