// release-gate: reads one request on standard input and either writes the
// admission record on standard output (exit status 0) or the decision code on
// standard error (exit status 1). It keeps no state and touches no file.

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "foundation/files/files.hpp"
#include "release_gate/gate.hpp"

namespace {

int refuse(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  (void)foundation::files::writeAll(STDERR_FILENO, line);
  return 1;
}

}  // namespace

int main() {
  // A closed standard output must end in exit status 1, not in a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // One short-lived request: memory that is freed is taken again for the next
  // stage rather than given back to the system and faulted in anew, which
  // for the largest requests costs more than the decoding itself.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  // Up to one byte past the limit, so that a longer input is recognised
  // without reading all of it.
  auto input = foundation::files::readBounded(STDIN_FILENO, release_gate::kRequestLimit);
  if (!input) return refuse("request_bound");
  auto request = release_gate::readRequest(*input);
  if (!request) return refuse(request.error().text());
  // The request holds its own copies; the input's pages go back now.
  std::string().swap(*input);
  auto record = release_gate::admit(std::move(*request));
  if (!record) return refuse(record.error().text());
  const std::string line = release_gate::recordLine(*record);
  if (auto written = foundation::files::writeAll(STDOUT_FILENO, line); !written) {
    return refuse(std::string("cannot write the admission record: ") + std::strerror(written.error().systemNumber()));
  }
  return 0;
}
