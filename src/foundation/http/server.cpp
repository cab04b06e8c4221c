/*
 * Serves HTTP/1.1 on the loopback interface with one thread per connection. listenLoopback binds
 * an ephemeral port and creates an eventfd. LoopbackServer then runs an accept thread that waits
 * for room under maxConnections and starts a thread per socket running Connection::serve. A
 * Connection parses the head and hands the Request to the handler, which may call back through
 * Request::readBody into the same Connection; it then writes the response and drains input
 * briefly. close sets a flag under the mutex, wakes the accept thread through the eventfd, shuts
 * down open sockets and joins every thread.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "foundation/http/http.hpp"
#include "foundation/http/io.hpp"

namespace foundation::http {

using namespace detail;

Response Response::text(int status, std::string_view message) {
  // Every plain-text response carries a UTF-8 content type and nosniff; an empty message gives an
  // empty body.
  Response response{status, {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}, {}};
  if (!message.empty()) response.body = std::string(message) + "\n";
  return response;
}

const std::string* Request::header(std::string_view name) const {
  for (const Header& entry : headers) {
    // A linear scan, so with a repeated name the first one sent wins.
    if (equalFold(entry.name, name)) return &entry.value;
  }
  return nullptr;
}

namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The HTTP token punctuation; with letters and digits these are all a method or header name may
  // contain.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The end of the header block (just past its empty line), or npos.
size_t headerEnd(std::string_view buffer) {
  // Looks for an empty line, LF or CR LF, after an LF. In "GET / HTTP/1.1\r\n\r\n" the first LF is
  // at 15 and bytes 16 and 17 are CR LF, so 18 is returned.
  for (size_t at = buffer.find('\n'); at != std::string_view::npos; at = buffer.find('\n', at + 1)) {
    if (at + 1 < buffer.size() && buffer[at + 1] == '\n') return at + 2;
    if (at + 2 < buffer.size() && buffer[at + 1] == '\r' && buffer[at + 2] == '\n') return at + 3;
  }
  return std::string_view::npos;
}

}  // namespace

// One accepted connection: reads one request, runs the handler, writes the
// response and closes.
class Connection {
 public:
  // Both deadlines count from the accept time, so thread start-up counts against them too.
  Connection(int fd, const ServerLimits& limits, Clock::time_point accepted)
      : fd_(fd),
        limits_(limits),
        headerDeadline_(accepted + limits.headerRead),
        requestDeadline_(accepted + limits.requestRead) {}

  void serve(const Handler& handler) {
    Request request;
    request.connection_ = this;
    // A refusal with status 0 means the head never arrived in time or the peer closed, and nothing
    // is written.
    if (auto refusal = readHead(request)) {
      if (refusal->status != 0) respond(*refusal);
      return;
    }
    Response response;
    try {
      response = handler(request);
    } catch (...) {
      response = Response::text(500, "internal error");
    }
    respond(response);
  }

  Result<std::string> readBody(Request& request, size_t limit) {
    if (request.hasTransferEncoding()) return readChunkedBody(request, limit);
    // Without a transfer coding each call continues where the last stopped. With 100 declared and
    // limit 40, calls return 40, 40, 20 and then empty. No Content-Length means an empty body.
    uint64_t declared = request.contentLength.value_or(0);
    size_t wanted = static_cast<size_t>(std::min<uint64_t>(declared - std::min(declared, consumed_), limit));
    // The 100 Continue answer is sent only when body bytes are actually wanted.
    if (wanted > 0) {
      if (auto continued = continueIfExpected(request); !continued) return std::unexpected(continued.error());
    }
    std::string body;
    if (!readExactly(wanted, body)) return fail(bodyFailure_);
    consumed_ += body.size();
    return body;
  }

 private:
  // A client that sent "Expect: 100-continue" waits for this before its body.
  Status continueIfExpected(const Request& request) {
    // At most one attempt per connection; a request without the Expect header just marks it done.
    if (continued_) return {};
    continued_ = true;
    const std::string* expect = request.header("Expect");
    if (expect && equalFold(*expect, "100-continue") &&
        !writeAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n", requestDeadline_)) {
      return fail("request body unavailable");
    }
    return {};
  }

  // Appends exactly `count` body bytes (buffered ones first) before the
  // request deadline; on failure bodyFailure_ says why.
  bool readExactly(size_t count, std::string& out) {
    // buffer_ may already hold body bytes that arrived together with the head.
    size_t fromBuffer = std::min(count, buffer_.size());
    out.append(buffer_, 0, fromBuffer);
    buffer_.erase(0, fromBuffer);
    count -= fromBuffer;
    while (count > 0) {
      char chunk[8192];
      ssize_t got = readSome(fd_, chunk, std::min(sizeof chunk, count), requestDeadline_);
      if (got <= 0) {
        bodyFailure_ = got == 0 ? "request body ended early" : "request body not received in time";
        return false;
      }
      out.append(chunk, static_cast<size_t>(got));
      count -= static_cast<size_t>(got);
    }
    return true;
  }

  // One line of the chunked framing, without its line end (LF or CR LF), of
  // at most `limit` bytes; nullopt when it is longer, cut short or late.
  std::optional<std::string> readFramingLine(size_t limit) {
    for (;;) {
      size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        // limit + 1 leaves room for the CR before the LF. With limit 0, only an empty line or a
        // lone CR passes, which is how the end of a chunk's data is checked.
        if (newline > limit + 1) return std::nullopt;
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > limit) return std::nullopt;
        return line;
      }
      // Without a newline yet, a buffer longer than any acceptable line can no longer become one.
      if (buffer_.size() > limit + 1) return std::nullopt;
      char chunk[1024];
      ssize_t got = readSome(fd_, chunk, sizeof chunk, requestDeadline_);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }

  // A body in the chunked transfer coding: chunks until the last (size 0),
  // then trailer fields, which are read and ignored. The decoded body must
  // fit in `limit`; any other coding, a declared length beside it, or a
  // malformed chunk fails the read.
  Result<std::string> readChunkedBody(const Request& request, size_t limit) {
    size_t codings = 0;
    for (const Header& entry : request.headers) {
      if (equalFold(entry.name, "Transfer-Encoding")) ++codings;
    }
    // Needs exactly one Transfer-Encoding header whose whole value is "chunked", with no
    // Content-Length beside it; "gzip, chunked" is refused.
    if (codings != 1 || !equalFold(*request.header("Transfer-Encoding"), "chunked") || request.contentLength) {
      return fail("request body transfer encoding not accepted");
    }
    if (auto continued = continueIfExpected(request); !continued) return std::unexpected(continued.error());
    constexpr size_t kMaxFramingLine = 1024;
    std::string body;
    for (;;) {
      auto line = readFramingLine(kMaxFramingLine);
      if (!line) return fail("malformed chunked request body");
      // The size in hexadecimal, then optional extensions after ";", ignored.
      std::string_view size = *line;
      size = size.substr(0, size.find(';'));
      while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) size.remove_suffix(1);
      uint64_t length = 0;
      auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), length, 16);
      // Up to 15 hex digits always fit in 64 bits; "1a;name=x", for example, reads as 26.
      if (size.empty() || size.size() > 15 || error != std::errc() || end != size.data() + size.size()) {
        return fail("malformed chunked request body");
      }
      if (length == 0) break;
      // body.size() never exceeds limit here, so the subtraction cannot wrap.
      if (length > limit - body.size()) return fail("request body too large");
      if (!readExactly(static_cast<size_t>(length), body)) return fail(bodyFailure_);
      auto after = readFramingLine(0);
      if (!after) return fail("malformed chunked request body");
    }
    // Each trailer line and their total are bounded by maxHeaderBytes; the empty line ends the
    // body.
    for (size_t trailerBytes = 0;;) {
      auto trailer = readFramingLine(limits_.maxHeaderBytes);
      if (!trailer) return fail("malformed chunked request body");
      if (trailer->empty()) break;
      trailerBytes += trailer->size();
      if (trailerBytes > limits_.maxHeaderBytes) return fail("malformed chunked request body");
    }
    return body;
  }

  // nullopt: a request to hand over. A response with status 0: close silently.
  std::optional<Response> readHead(Request& request) {
    size_t end = std::string::npos;
    for (;;) {
      // Blank lines before the request line are allowed and skipped.
      while (buffer_.starts_with("\r\n") || buffer_.starts_with("\n")) buffer_.erase(0, buffer_[0] == '\r' ? 2 : 1);
      end = headerEnd(buffer_);
      if (end != std::string::npos) break;
      if (buffer_.size() >= limits_.maxHeaderBytes) return Response::text(431, "request header fields too large");
      char chunk[4096];
      // Reads are capped so buffer_ never grows past maxHeaderBytes + 3 (16387 with the defaults),
      // which lets a head of that size, as checked below, be read whole.
      ssize_t got = readSome(fd_, chunk, std::min(sizeof chunk, limits_.maxHeaderBytes + 3 - buffer_.size()),
                             std::min(headerDeadline_, requestDeadline_));
      if (got <= 0) return Response{0, {}, {}};
      buffer_.append(chunk, static_cast<size_t>(got));
    }
    if (end > limits_.maxHeaderBytes + 3) return Response::text(431, "request header fields too large");
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end);
    // The head is cut from buffer_ first, so any bytes after it stay there as the start of the
    // body.
    if (!parseHead(head, request)) return Response::text(400, "bad request");
    if (request.headers.size() > limits_.maxHeaders) return Response::text(431, "request header fields too large");
    return std::nullopt;
  }

  bool parseHead(std::string_view head, Request& request) {
    std::vector<std::string_view> lines;
    while (!head.empty()) {
      size_t newline = head.find('\n');
      std::string_view line = head.substr(0, newline);
      // The head always ends with an empty line (see headerEnd), so the loop stops there.
      head.remove_prefix(newline + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      lines.push_back(line);
    }
    if (lines.empty()) return false;
    // Request line: method, target and version separated by single spaces.
    std::string_view first = lines[0];
    size_t a = first.find(' ');
    size_t b = a == std::string_view::npos ? a : first.find(' ', a + 1);
    // Needs exactly two spaces: "GET  / HTTP/1.1" or a request line with extra words fails.
    if (b == std::string_view::npos || first.find(' ', b + 1) != std::string_view::npos) return false;
    request.method = std::string(first.substr(0, a));
    request.target = std::string(first.substr(a + 1, b - a - 1));
    std::string_view version = first.substr(b + 1);
    if (!isToken(request.method) || request.target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
      return false;
    }
    for (char c : request.target) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    }
    size_t question = request.target.find('?');
    // hasQuery is true even for "/a?", whose path is "/a".
    request.hasQuery = question != std::string::npos;
    request.path = request.target.substr(0, question);
    for (size_t i = 1; i < lines.size(); ++i) {
      std::string_view line = lines[i];
      // Folded continuation lines are obsolete and refused.
      if (line.front() == ' ' || line.front() == '\t') return false;
      size_t colon = line.find(':');
      // A name must be a token, so whitespace before the colon is refused.
      if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return false;
      std::string_view value = trimSpace(line.substr(colon + 1));
      for (char c : value) {
        if (c == '\r' || c == '\0') return false;
      }
      request.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    // Every declared length must be the same plain decimal number.
    for (const Header& entry : request.headers) {
      if (!equalFold(entry.name, "Content-Length")) continue;
      uint64_t length = 0;
      const char* begin = entry.value.data();
      const char* stop = begin + entry.value.size();
      // At most 18 digits, so the value fits in uint64_t; values that parse to the same number,
      // such as "05" and "5", count as equal.
      if (entry.value.empty() || entry.value.size() > 18) return false;
      auto [ptr, error] = std::from_chars(begin, stop, length);
      if (error != std::errc() || ptr != stop) return false;
      if (request.contentLength && *request.contentLength != length) return false;
      request.contentLength = length;
    }
    return true;
  }

  void respond(const Response& response) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      std::string(reasonPhrase(response.status)) + "\r\n";
    for (const Header& entry : response.headers) out += entry.name + ": " + entry.value + "\r\n";
    // 1xx, 204 and 304 responses get neither Content-Length nor a body.
    const bool noBody = response.status == 204 || response.status == 304 || response.status < 200;
    if (!noBody) out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (!noBody) out += response.body;
    if (!writeAll(fd_, out, Clock::now() + limits_.responseWrite)) return;
    // Close gently: a request whose body was not read would otherwise make
    // the close reset the connection before the caller reads the answer.
    ::shutdown(fd_, SHUT_WR);
    // Draining stops at 256 KiB, at the end of the stream, or 500 ms after now or after the
    // request deadline, whichever comes first.
    const auto lingerUntil = std::min(Clock::now() + milliseconds(500), requestDeadline_ + milliseconds(500));
    size_t drained = 0;
    char chunk[4096];
    while (drained < 262144) {
      ssize_t got = readSome(fd_, chunk, sizeof chunk, lingerUntil);
      if (got <= 0) break;
      drained += static_cast<size_t>(got);
    }
  }

  int fd_;
  // Refers to the LoopbackServer's limits, which outlive every Connection because close joins all
  // connection threads first.
  const ServerLimits& limits_;
  Clock::time_point headerDeadline_;
  Clock::time_point requestDeadline_;
  // Bytes read from the socket but not yet consumed: the rest of the head, then body or chunk
  // framing.
  std::string buffer_;
  // Body bytes already handed out by readBody, measured against the declared length.
  uint64_t consumed_ = 0;
  bool continued_ = false;
  std::string bodyFailure_;
};

Result<std::string> Request::readBody(size_t limit) {
  // A Request built outside a Connection has no body to read.
  if (connection_ == nullptr) return fail("request body unavailable");
  return connection_->readBody(*this, limit);
}

namespace {

class LoopbackServer final : public Server {
 public:
  LoopbackServer(int listenFd, int wakeFd, uint16_t port, Handler handler, ServerLimits limits)
      : listen_(listenFd), wake_(wakeFd), port_(port), handler_(std::move(handler)), limits_(limits) {
    // Started last, once every member the accept loop reads has been initialised.
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~LoopbackServer() override { close(); }

  std::string address() const override { return "127.0.0.1:" + std::to_string(port_); }

  void close() override {
    {
      std::lock_guard lock(mutex_);
      // The flag makes close idempotent and tells the accept loop to stop.
      if (closing_) return;
      closing_ = true;
    }
    // The eventfd write wakes a poll waiting for connections; the notify wakes a wait for free
    // room.
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    room_.notify_all();
    accepter_.join();
    {
      std::lock_guard lock(mutex_);
      for (Slot& slot : slots_) {
        // Shutting down both directions makes each connection thread's waiting reads return; the
        // descriptor is left for its own thread to close.
        if (slot.fd >= 0) ::shutdown(slot.fd, SHUT_RDWR);
      }
    }
    // Only the (joined) accept loop adds slots, so the list is stable here.
    for (Slot& slot : slots_) {
      // Joined outside the mutex, since each connection thread takes the mutex to finish.
      if (slot.thread.joinable()) slot.thread.join();
    }
    slots_.clear();
    ::close(listen_);
    ::close(wake_);
  }

 private:
  struct Slot {
    std::thread thread;
    // -1 once the connection thread has closed it, so close never shuts down a stale descriptor
    // number.
    int fd = -1;
    bool finished = false;
  };

  void acceptLoop() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        // Waits here, without polling, until a connection thread frees a place or close begins.
        room_.wait(lock, [&] { return closing_ || active_ < limits_.maxConnections; });
        if (closing_) return;
      }
      pollfd entries[2] = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int ready = ::poll(entries, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Any readiness on the eventfd means close has begun.
      if (entries[1].revents != 0) return;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Resource exhaustion leaves the pending connection ready, so a short sleep keeps the loop
        // from spinning.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(milliseconds(10));
        }
        continue;
      }
      const auto accepted = Clock::now();
      std::lock_guard lock(mutex_);
      // Finished threads are joined here so slots_ does not keep growing.
      reapFinished();
      // close may have started during accept; the new socket is then dropped.
      if (closing_) {
        ::close(fd);
        return;
      }
      // std::list keeps this Slot's address stable while other slots are added or erased, so the
      // thread can hold a reference to it.
      Slot& slot = slots_.emplace_back();
      slot.fd = fd;
      ++active_;
      slot.thread = std::thread([this, &slot, accepted] { serve(slot, accepted); });
    }
  }

  void serve(Slot& slot, Clock::time_point accepted) {
    int fd;
    {
      std::lock_guard lock(mutex_);
      // slot.fd is written by the accept thread under the mutex, so it is read under it too.
      fd = slot.fd;
    }
    Connection(fd, limits_, accepted).serve(handler_);
    {
      std::lock_guard lock(mutex_);
      ::close(slot.fd);
      // Closing and clearing under the mutex means close's shutdown loop sees either the live
      // descriptor or -1.
      slot.fd = -1;
      slot.finished = true;
      --active_;
    }
    // Wakes the accept loop, which may be waiting for room.
    room_.notify_all();
  }

  // Called with the mutex held.
  void reapFinished() {
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (it->finished) {
        // Joining with the mutex held works because a finished thread only calls notify_all after
        // releasing it.
        it->thread.join();
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
  }

  int listen_;
  int wake_;
  uint16_t port_;
  Handler handler_;
  ServerLimits limits_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::list<Slot> slots_;
  size_t active_ = 0;
  bool closing_ = false;
  std::thread accepter_;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::listenLoopback(Handler handler, ServerLimits limits) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failErrno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free port; getsockname below reads the one chosen.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
    Error error = Error::fromErrno("listen tcp 127.0.0.1:0");
    ::close(fd);
    return fail(std::move(error));
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Error error = Error::fromErrno("getsockname");
    ::close(fd);
    return fail(std::move(error));
  }
  // The accept loop polls this beside the listening socket, and close writes to it to wake that
  // poll.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Error error = Error::fromErrno("eventfd");
    ::close(fd);
    return fail(std::move(error));
  }
  return std::unique_ptr<Server>(
      new LoopbackServer(fd, wake, ntohs(address.sin_port), std::move(handler), limits));
}

}  // namespace foundation::http
