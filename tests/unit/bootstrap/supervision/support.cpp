/*
 * Shared helpers for the supervision tests. fakeAppSpec writes a behaviour file and builds a
 * launch spec for the fake application. readAppLog and logEntry read that application's
 * newline-delimited JSON log back and pick out one entry. request builds an HTTP/1.1 request, and
 * sendRaw sends it over a loopback TCP connection, reading until the peer closes.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace supervision_test {

bootstrap::supervision::Spec fakeAppSpec(const test_support::TempDir& dir, const std::string& behaviour) {
  json::Value value = *json::parse(behaviour);
  std::vector<json::Value::Member> members = value.members();
  // Adds a "log" member naming dir/app.log to the caller's behaviour object, so the fake
  // application writes to the file that readAppLog is later pointed at.
  members.emplace_back("log", json::Value::string(dir / "app.log"));
  test_support::writeFile(dir / "behaviour.json", json::encode(json::Value::object(std::move(members))));
  bootstrap::supervision::Spec spec;
  spec.entry = kFakeApp;
  // The digest of the fake binary is computed when the spec is built.
  spec.sha256 = *bootstrap::records::digest(kFakeApp);
  spec.args = {"--behaviour=" + (dir / "behaviour.json")};
  spec.cwd = dir.path();
  spec.data = dir / "data";
  spec.health = true;
  spec.timeoutSeconds = 100;
  return spec;
}

std::vector<json::Value> readAppLog(const std::string& path) {
  std::vector<json::Value> out;
  std::string text = test_support::readFile(path);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A trailing fragment without a newline is ignored. Lines that fail to parse are skipped
    // instead of failing the whole read.
    if (end == std::string::npos) break;
    if (auto value = json::parse(std::string_view(text).substr(at, end - at))) out.push_back(*value);
    at = end + 1;
  }
  return out;
}

json::Value logEntry(const std::vector<json::Value>& log, std::string_view event, std::string_view path) {
  for (const json::Value& entry : log) {
    if (!entry.find("event") || entry.find("event")->text() != event) continue;
    if (!path.empty() && (!entry.find("path") || entry.find("path")->text() != path)) continue;
    return entry;
  }
  return json::Value();
}

Answer sendRaw(const std::string& address, const std::string& bytes) {
  Answer answer;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.find(':') + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The host is always loopback; only the text after the first ':' is taken as the port.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    ADD_FAILURE() << "connect " << address;
    return answer;
  }
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char chunk[4096];
  // Reads until the peer closes or an error occurs, so the answer is complete only when the server
  // closes the connection.
  for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) out.append(chunk, static_cast<size_t>(got));
  ::close(fd);
  size_t split = out.find("\r\n\r\n");
  answer.head = out.substr(0, split);
  answer.body = split == std::string::npos ? "" : out.substr(split + 4);
  // Takes the three digits after "HTTP/1.1 "; for example, "HTTP/1.1 204 No Content" gives 204. An
  // answer shorter than 12 bytes leaves status at 0.
  if (out.size() >= 12) answer.status = std::atoi(out.substr(9, 3).c_str());
  return answer;
}

Answer request(const std::string& address, const std::string& method, const std::string& target,
               const std::vector<std::string>& headers, const std::string& body) {
  std::string bytes = method + " " + target + " HTTP/1.1\r\nHost: " + address + "\r\n";
  bool framed = false;
  for (const std::string& header : headers) {
    bytes += header + "\r\n";
    std::string lower;
    for (char c : header) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Header names are compared case-insensitively, so a caller's own Content-Length or
    // Transfer-Encoding line stops the automatic length. This lets tests send chunked or
    // conflicting framing on purpose.
    framed = framed || lower.starts_with("content-length:") || lower.starts_with("transfer-encoding:");
  }
  if (!framed) bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  bytes += "\r\n" + body;
  return sendRaw(address, bytes);
}

}  // namespace supervision_test
