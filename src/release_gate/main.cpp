// release-gate: reads one request on standard input and either writes the
// admission record on standard output (exit status 0) or the decision code on
// standard error (exit status 1). It keeps no state and touches no file.

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "release_gate/gate.hpp"

namespace {

constexpr size_t kReadLimit = release_gate::kRequestLimit + 1;

// Reads standard input up to one byte past the limit, so that a longer input
// is recognised without reading all of it; std::nullopt on a read error. The
// buffer is left uninitialised so that only the pages the input fills are
// ever touched.
std::optional<std::string_view> readInput(std::unique_ptr<char[]>& buffer) {
  buffer.reset(new char[kReadLimit]);
  size_t filled = 0;
  while (filled < kReadLimit) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.get() + filled, kReadLimit - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  return std::string_view(buffer.get(), filled);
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
  // One short-lived request: memory that is freed is taken again for the next
  // stage rather than given back to the system and faulted in anew, which
  // for the largest requests costs more than the decoding itself.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  std::unique_ptr<char[]> buffer;
  const auto input = readInput(buffer);
  if (!input) return refuse("request_bound");
  auto request = release_gate::readRequest(*input);
  if (!request) return refuse(request.error().text());
  // The request holds its own copies; the input's pages go back now.
  buffer.reset();
  auto record = release_gate::admit(std::move(*request));
  if (!record) return refuse(record.error().text());
  const std::string line = release_gate::recordLine(*record);
  if (!writeAll(STDOUT_FILENO, line)) {
    return refuse(std::string("cannot write the admission record: ") + std::strerror(errno));
  }
  return 0;
}
