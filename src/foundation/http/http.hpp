#pragma once
// HTTP/1.1 on the loopback interface, just enough for a private control
// endpoint and its callers.
//
// The server hands its handlers the raw facts a strict endpoint checks (which
// headers were sent, byte for byte, and the declared body length before any
// body is read), bounds every read and write by a deadline, answers with
// "Connection: close", and on close joins every handler, so nothing it runs
// outlives the state its handlers use. The client sends one POST with connect
// and total deadlines, never follows a redirect and reports the status only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.hpp"

namespace foundation::http {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Header {
  std::string name;   // as sent
  std::string value;  // as sent, without the surrounding spaces and tabs
};

class Connection;

class Request {
 public:
  std::string method;
  std::string target;  // the request target as sent
  std::string path;    // the target up to "?"
  bool hasQuery = false;  // a "?" appears in the target (even with nothing after it)
  std::vector<Header> headers;
  // The declared "Content-Length"; absent when none was sent.
  std::optional<uint64_t> contentLength;

  // The first value of a header, its name matched without regard to ASCII case.
  const std::string* header(std::string_view name) const;
  bool hasHeader(std::string_view name) const { return header(name) != nullptr; }
  bool hasTransferEncoding() const { return hasHeader("Transfer-Encoding"); }

  // Reads the body before the request deadline. With a declared length: at
  // most `limit` bytes of it (never past the declared length). In the chunked
  // transfer coding: the whole decoded body, which must not exceed `limit`
  // (trailer fields are ignored); a malformed chunk, any other coding or a
  // declared length beside it fails the read. A route that refuses transfer
  // codings by rule checks hasTransferEncoding() before reading.
  Result<std::string> readBody(size_t limit);

 private:
  friend class Connection;
  Connection* connection_ = nullptr;
};

struct Response {
  int status = 204;
  std::vector<Header> headers;
  std::string body;

  static Response empty(int status) { return Response{status, {}, {}}; }
  // A plain-text refusal: the message and a newline (no body when empty).
  static Response text(int status, std::string_view message);
  Response& with(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
  }
};

using Handler = std::function<Response(Request&)>;

struct ServerLimits {
  milliseconds headerRead{3000};     // from accepting the connection to the end of the headers
  milliseconds requestRead{3000};    // from accepting the connection to the end of the body
  milliseconds responseWrite{3000};  // from the start of the response to its last byte
  size_t maxConnections = 64;        // connections served at once; more wait in the backlog
  size_t maxHeaderBytes = 16384;     // request line and headers together
  size_t maxHeaders = 64;
};

class Server {
 public:
  // Listens on 127.0.0.1 on a free port and starts serving.
  static Result<std::unique_ptr<Server>> listenLoopback(Handler handler, ServerLimits limits = {});
  virtual ~Server() = default;
  // "127.0.0.1:<port>"
  virtual std::string address() const = 0;
  // Stops accepting, cuts every open connection and joins every handler.
  // Idempotent; also run by the destructor.
  virtual void close() = 0;
};

struct ClientLimits {
  milliseconds connect{3000};
  milliseconds total{3000};  // connecting, sending and reading the status
};

// POSTs the body to an "http://<IPv4 address>:<port><path>" URL and returns
// the response status. Redirects are reported as their status, never followed.
Result<int> post(std::string_view url, const std::vector<Header>& headers, std::string_view body,
                 ClientLimits limits = {});

}  // namespace foundation::http
