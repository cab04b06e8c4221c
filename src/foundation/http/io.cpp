/*
 * Deadline-bounded socket primitives shared by the HTTP client and server. Each operation first
 * polls until the socket is ready or the deadline passes, then makes one non-blocking call,
 * retrying on EINTR or EAGAIN. A reason-phrase table and an ASCII case-insensitive comparison sit
 * beside them.
 */
#include "foundation/http/io.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace foundation::http::detail {

bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass so retries after EINTR never extend the deadline; rounding up keeps
    // a remaining 0.3 ms from counting as expired.
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    return true;  // readable, writable, hung up or failed: the call that follows tells
  }
}

ssize_t readSome(int fd, char* data, size_t size, Clock::time_point deadline) {
  for (;;) {
    if (!waitFor(fd, POLLIN, deadline)) return -1;
    // MSG_DONTWAIT keeps a readiness report that has since vanished from blocking; EAGAIN just
    // returns to the poll.
    ssize_t got = ::recv(fd, data, size, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return got;
  }
}

bool writeAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!waitFor(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; partial writes
    // just advance the view.
    ssize_t wrote = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(wrote));
  }
  return true;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    // Unlisted codes still get a syntactically valid reason phrase.
    default: return "Status";
  }
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only ASCII letters fold; other bytes, including those above 0x7f, must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace foundation::http::detail
