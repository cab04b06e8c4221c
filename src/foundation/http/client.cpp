/*
 * Sends one HTTP/1.1 POST to a literal IPv4 address and port and returns the status of the first
 * final response. post parses the URL into a socket address and request target and refuses header
 * text that could break the framing. It then connects without blocking, writes the whole request
 * and reads only until a complete non-1xx header block. One total deadline, taken at the start,
 * bounds every step, and the connect limit further bounds connecting.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "foundation/http/http.hpp"
#include "foundation/http/io.hpp"

namespace foundation::http {

using namespace detail;

namespace {

struct Target {
  sockaddr_in address{};
  std::string hostPort;
  std::string path;
};

// "http://<IPv4>:<port><path>"; nothing else is reachable from here.
Result<Target> parseTarget(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return fail("unsupported URL");
  url.remove_prefix(scheme.size());
  size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "/" : url.substr(slash);
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return fail("URL without a port");
  std::string host(authority.substr(0, colon));
  std::string_view portText = authority.substr(colon + 1);
  unsigned port = 0;
  // The port must be all decimal digits within 1..65535; a sign, trailing text or an empty port
  // fails.
  auto [ptr, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || error != std::errc() || ptr != portText.data() + portText.size() || port == 0 ||
      port > 65535) {
    return fail("invalid URL port");
  }
  Target target;
  target.address.sin_family = AF_INET;
  target.address.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &target.address.sin_addr) != 1) return fail("invalid URL host");
  for (char c : path) {
    // Spaces, control bytes and '#' would corrupt the request line or send a fragment, so they are
    // refused.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '#') return fail("invalid URL path");
  }
  target.hostPort = std::string(authority);
  target.path = std::string(path);
  return target;
}

bool validHeaderText(std::string_view text) {
  for (char c : text) {
    // A CR, LF or NUL in a name or value could end the header line early and start another.
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<int> post(std::string_view url, const std::vector<Header>& headers, std::string_view body,
                 ClientLimits limits) {
  const auto start = Clock::now();
  const auto deadline = start + limits.total;
  auto target = parseTarget(url);
  if (!target) return std::unexpected(target.error());
  for (const Header& entry : headers) {
    if (!validHeaderText(entry.name) || !validHeaderText(entry.value) || entry.name.empty()) {
      return fail("invalid request header");
    }
  }

  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return failErrno("socket");
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target->address), sizeof target->address) != 0) {
    // With SOCK_NONBLOCK, connect normally reports EINPROGRESS; writability then signals
    // completion, and SO_ERROR tells whether it succeeded.
    if (errno != EINPROGRESS) return failErrno("connect");
    if (!waitFor(socket.get(), POLLOUT, std::min(deadline, start + limits.connect))) return fail("connect timed out");
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return fail(Error::system(error, "connect"));
  }

  std::string request = "POST " + target->path + " HTTP/1.1\r\nHost: " + target->hostPort + "\r\n";
  for (const Header& entry : headers) request += entry.name + ": " + entry.value + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  request += body;
  if (!writeAll(socket.get(), request, deadline)) return fail("request not sent in time");

  // Only the status matters; interim (1xx) answers are skipped.
  std::string response;
  for (;;) {
    size_t end = response.find("\r\n\r\n");
    if (end != std::string::npos || response.find("\n\n") != std::string::npos) {
      // For a bare-LF blank line, end is set two bytes before it so that end + 4 below still lands
      // just past it.
      if (end == std::string::npos) end = response.find("\n\n") - 2;
      std::string_view line(response);
      line = line.substr(0, line.find('\n'));
      // The status line must look like "HTTP/1.x NNN": index 8 is the space and indexes 9 to 11
      // hold the digits, so "HTTP/1.1 204 No Content" gives 204.
      if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return fail("malformed response");
      int status = 0;
      auto [ptr, error] = std::from_chars(line.data() + 9, line.data() + 12, status);
      if (error != std::errc() || ptr != line.data() + 12 || status < 100) return fail("malformed response");
      if (status >= 200) return status;
      // Drops the interim response's head and looks for the next one in the bytes already
      // buffered.
      response.erase(0, end + 4);
      continue;
    }
    // The cap is checked before each read, so the buffer can exceed 65536 by at most one chunk.
    if (response.size() > 65536) return fail("response header too large");
    char chunk[4096];
    ssize_t got = readSome(socket.get(), chunk, sizeof chunk, deadline);
    if (got == 0) return fail("connection closed before the response");
    if (got < 0) return fail("response not received in time");
    response.append(chunk, static_cast<size_t>(got));
  }
}

}  // namespace foundation::http
