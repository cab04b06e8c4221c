/*
 * Tests a loopback HTTP server and its post client over real sockets. The exchange helper writes
 * raw request bytes and then reads until the server closes, so tests can send framing the client
 * would never produce. Handlers copy what they saw into captured state, which is checked after the
 * exchange returns. ServerLimits give each test its own durations and, in some tests, size and
 * count caps. close() is checked to wait for running handlers. The client tests pin how status is
 * reported without following redirects, and how bad URLs, bad headers and silent peers are
 * refused.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/http/http.hpp"

namespace foundation::http {
namespace {

using namespace std::chrono_literals;

// Sends raw bytes to the server and returns everything it answers.
std::string exchange(const std::string& address, std::string_view bytes, bool closeWrite = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // The port is read from the text after the first colon of the server's "host:port" address; the
  // host part is ignored and loopback is always dialled.
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.find(':') + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  // Shutting down the write side lets the server see end of input. Passing false keeps it open, so
  // only a server deadline can end the request.
  if (closeWrite) ::shutdown(fd, SHUT_WR);
  std::string out;
  char chunk[4096];
  // Reads until the peer closes or recv fails, so the whole answer is returned only once the
  // server has finished with the connection.
  for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) out.append(chunk, static_cast<size_t>(got));
  ::close(fd);
  return out;
}

// The handler copies these fields out of the request; length stays empty when no Content-Length
// was sent.
struct Seen {
  std::string method, path, contentType, body, bodyError;
  bool query = false, origin = false, transfer = false;
  std::optional<uint64_t> length;
};

TEST(HttpServer, HandlersSeeTheRawHeaderFacts) {
  Seen seen;
  auto server = Server::listenLoopback([&](Request& request) {
    seen.method = request.method;
    seen.path = request.path;
    seen.query = request.hasQuery;
    seen.origin = request.hasHeader("origin");
    seen.transfer = request.hasTransferEncoding();
    seen.contentType = request.header("Content-Type") ? *request.header("Content-Type") : "";
    seen.length = request.contentLength;
    auto body = request.readBody(4);
    if (body) seen.body = *body; else seen.bodyError = body.error().text();
    return Response::text(409, "taken");
  });
  ASSERT_TRUE(server);
  // The request line ends its path with a bare "?", which still sets hasQuery. The Content-Type
  // header comes in lower case with extra spaces, so the header lookup must ignore case and trim
  // the value.
  std::string answer = exchange((*server)->address(),
                                "POST /owner? HTTP/1.1\r\nHost: x\r\nOrigin: null\r\n"
                                "content-type:  application/json; charset=utf-8 \r\nContent-Length: 6\r\n\r\nabcdef");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/owner");
  EXPECT_TRUE(seen.query);
  EXPECT_TRUE(seen.origin);
  EXPECT_FALSE(seen.transfer);
  EXPECT_EQ(seen.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(seen.length, 6u);
  EXPECT_EQ(seen.body, "abcd");  // the handler's limit, not the declared length
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 409 Conflict\r\n")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(answer.ends_with("\r\n\r\ntaken\n")) << answer;

  // Reset before reuse. The second request is chunked with no Content-Length, so length must come
  // back empty while the body is still decoded.
  seen = Seen{};
  exchange((*server)->address(), "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwxyz\r\n0\r\n\r\n");
  EXPECT_TRUE(seen.transfer);
  EXPECT_FALSE(seen.length);
  EXPECT_EQ(seen.body, "wxyz");
}

TEST(HttpServer, ChunkedBodiesAreDecodedWithinTheLimit) {
  std::mutex mutex;
  std::string body, error;
  auto server = Server::listenLoopback([&](Request& request) {
    auto read = request.readBody(8);
    // The handler runs on a server thread while the test loop reads body and error, so both sides
    // take the mutex.
    std::lock_guard lock(mutex);
    body = read ? *read : "";
    error = read ? "" : read.error().text();
    return Response::empty(204);
  }, ServerLimits{3000ms, 300ms, 3000ms});
  ASSERT_TRUE(server);
  const std::string head = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string malformed = "malformed chunked request body";
  // Worked limits with a cap of 8: size "A" is 10 and is too large on its own, and 5 plus 4 is 9,
  // which goes over across chunks.
  const struct {
    const char* name;
    std::string bytes;
    std::string body;   // when read
    std::string error;  // when refused
  } cases[] = {
      {"several chunks", head + "3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n", "abcdefgh", ""},
      {"extensions, bare line feeds and trailers",
       head + "3;name=value\nabc\n5 ; last\r\ndefgh\r\n0\r\nChecksum: x\r\n\r\n", "abcdefgh", ""},
      {"an upper-case size over the limit", head + "A\r\n0123456789\r\n0\r\n\r\n", "", "request body too large"},
      {"over the limit across chunks", head + "5\r\nabcde\r\n4\r\nfghi\r\n0\r\n\r\n", "",
       "request body too large"},
      {"size that is not hexadecimal", head + "g\r\nabc\r\n0\r\n\r\n", "", malformed},
      {"negative size", head + "-1\r\nabc\r\n0\r\n\r\n", "", malformed},
      {"empty size line", head + "\r\nabc\r\n0\r\n\r\n", "", malformed},
      {"data longer than its size", head + "2\r\nabc\r\n0\r\n\r\n", "", malformed},
      {"no last chunk", head + "2\r\nab\r\n", "", malformed},
      {"trailers never ended", head + "2\r\nab\r\n0\r\nA: b\r\n", "", malformed},
      {"another coding", "POST /x HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", "",
       "request body transfer encoding not accepted"},
      {"a length beside it",
       "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 6\r\n\r\n2\r\nab\r\n0\r\n\r\n", "",
       "request body transfer encoding not accepted"},
      {"two codings", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "", "request body transfer encoding not accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = exchange((*server)->address(), c.bytes);
    // A refused body is handed to the handler as an error rather than answered with an error
    // status, so every case still gets 204.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 204")) << answer;
    std::lock_guard lock(mutex);
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(error, c.error);
  }
  // The coding's name is matched without regard to case; the limit is on the
  // decoded bytes, not on the framing.
  exchange((*server)->address(), "POST /x HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n"
                                 "1;a-long-extension-that-does-not-count\r\na\r\n7\r\nbcdefgh\r\n0\r\nX: y\r\n\r\n");
  std::lock_guard lock(mutex);
  EXPECT_EQ(body, "abcdefgh");
  EXPECT_EQ(error, "");
}

TEST(HttpServer, MalformedHeadsAreRefusedBeforeTheHandler) {
  std::atomic<int> calls{0};
  auto server = Server::listenLoopback([&](Request&) {
    ++calls;
    return Response::empty(204);
  }, ServerLimits{3000ms, 3000ms, 3000ms, 8, 256, 8});
  ASSERT_TRUE(server);
  const struct {
    std::string bytes;
    // Duplicate or negative Content-Length, a folded continuation line, a double space in the
    // request line, an unknown version and a space in a header name each draw 400, before any
    // handler runs.
    std::string status;
  } cases[] = {
      {"POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "400"},
      {"POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "400"},
      {"POST /x HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", "400"},
      {"POST  /x HTTP/1.1\r\n\r\n", "400"},
      {"POST /x HTTP/2\r\n\r\n", "400"},
      {"POST /x HTTP/1.1\r\nBad Name: 1\r\n\r\n", "400"},
      {"POST /x HTTP/1.1\r\nA: " + std::string(300, 'a') + "\r\n\r\n", "431"},
  };
  for (const auto& c : cases) {
    std::string answer = exchange((*server)->address(), c.bytes);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << c.bytes << " -> " << answer;
  }
  EXPECT_EQ(calls, 0);
  // A blank line before the request line is skipped, so this request reaches the handler exactly
  // once.
  EXPECT_TRUE(exchange((*server)->address(), "\r\nPOST /x HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 204 No Content"));
  EXPECT_EQ(calls, 1);
}

TEST(HttpServer, SlowRequestsAreCutAtTheirDeadlines) {
  std::atomic<int> calls{0};
  std::string bodyError;
  auto server = Server::listenLoopback([&](Request& request) {
    ++calls;
    auto body = request.readBody(100);
    if (!body) bodyError = body.error().text();
    return Response::empty(204);
  }, ServerLimits{100ms, 200ms, 3000ms});
  ASSERT_TRUE(server);
  // Headers never finished: closed without an answer and without the handler.
  EXPECT_EQ(exchange((*server)->address(), "POST /x HTTP/1.1\r\n", false), "");
  EXPECT_EQ(calls, 0);
  // A body shorter than declared: the read fails at the whole-request deadline.
  exchange((*server)->address(), "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", false);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(bodyError, "request body not received in time");
}

TEST(HttpServer, CloseJoinsRunningHandlers) {
  std::atomic<bool> finished{false};
  std::atomic<bool> entered{false};
  auto server = Server::listenLoopback([&](Request&) {
    entered = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
    return Response::empty(204);
  });
  ASSERT_TRUE(server);
  // The request runs on its own thread because close() is called while the handler is still
  // sleeping.
  std::thread caller([&] { (void)post("http://" + (*server)->address() + "/x", {}, "{}"); });
  while (!entered) std::this_thread::sleep_for(1ms);
  (*server)->close();
  // finished can only be true here if close() waited for the 200 ms handler to return.
  EXPECT_TRUE(finished);
  caller.join();
  (*server)->close();  // idempotent
}

TEST(HttpServer, ConnectionsBeyondTheCapWaitForRoom) {
  std::atomic<int> inside{0}, most{0};
  auto server = Server::listenLoopback([&](Request&) {
    int now = ++inside;
    // Raises most to the current count. A failed compare-exchange reloads seen, and the loop stops
    // once most already holds a value of at least now.
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(30ms);
    --inside;
    return Response::empty(204);
  }, ServerLimits{3000ms, 3000ms, 3000ms, 2});
  ASSERT_TRUE(server);
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      auto status = post("http://" + (*server)->address() + "/x", {}, "", {3000ms, 5000ms});
      if (status && *status == 204) ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 6);
  EXPECT_LE(most, 2);
}

TEST(HttpClient, ReportsTheStatusAndNeverFollows) {
  std::string sentHeaders;
  auto server = Server::listenLoopback([&](Request& request) {
    for (auto& h : request.headers) sentHeaders += h.name + "=" + h.value + ";";
    auto body = request.readBody(100);
    // The client must report this 302 itself rather than follow the Location.
    return Response::empty(302).with("Location", "http://127.0.0.1:1/elsewhere");
  });
  ASSERT_TRUE(server);
  auto status = post("http://" + (*server)->address() + "/go", {{"Authorization", "Bearer x"}}, "{}");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, 302);
  EXPECT_NE(sentHeaders.find("Authorization=Bearer x;"), std::string::npos) << sentHeaders;
  // The client adds Content-Length on its own: "{}" is 2 bytes.
  EXPECT_NE(sentHeaders.find("Content-Length=2;"), std::string::npos);

  // Each of these must fail: a named host, an https URL, and a header value that contains CR LF.
  EXPECT_FALSE(post("http://localhost:80/x", {}, ""));
  EXPECT_FALSE(post("https://127.0.0.1:80/x", {}, ""));
  EXPECT_FALSE(post("http://127.0.0.1:80/x", {{"A", "b\r\nInjected: 1"}}, ""));
}

TEST(HttpClient, TotalDeadlineBoundsASilentServer) {
  // A listener that accepts (through the backlog) but never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t length = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  auto status = post("http://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/x", {}, "{}", {100ms, 150ms});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "response not received in time");
  ::close(fd);
}

}  // namespace
}  // namespace foundation::http
