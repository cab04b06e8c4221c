// release-gate: reads one request on standard input and either writes the
// admission record on standard output (exit status 0) or the decision code on
// standard error (exit status 1). It keeps no state and touches no file.

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include "release_gate/gate.hpp"

namespace {

// Reads standard input up to one byte past the limit, so that a longer input
// is recognised without reading all of it. False on a read error.
bool readInput(std::string& input) {
  constexpr size_t kReadLimit = release_gate::kRequestLimit + 1;
  input.resize(kReadLimit);
  size_t filled = 0;
  while (filled < kReadLimit) {
    const ssize_t n = ::read(STDIN_FILENO, input.data() + filled, kReadLimit - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  input.resize(filled);
  return true;
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int refuse(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  writeAll(STDERR_FILENO, line);
  return 1;
}

}  // namespace

int main() {
  // A closed standard output must end in exit status 1, not in a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::string input;
  if (!readInput(input)) return refuse("request_bound");
  auto decided = release_gate::decide(input);
  if (!decided) return refuse(decided.error().text());
  if (!writeAll(STDOUT_FILENO, *decided)) return refuse("admission record not written");
  return 0;
}
