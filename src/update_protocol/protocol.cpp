/*
 * Checks and decodes a request frame and encodes the receipt line. ParseRequest tests the length
 * and the final line feed, decodes with unknown members refused, and validates through
 * ValidRequest, which relies on RequestName and Digest. It then tokenizes the frame again to prove
 * it holds one value only.
 */
#include "update_protocol/protocol.hpp"

#include "foundation/json/json.hpp"
#include "foundation/patterns/patterns.hpp"

namespace update_protocol {

namespace json = foundation::json;

bool RequestName(std::string_view name) {
  constexpr std::string_view suffix = ".json";
  // For example, an accepted name is 37 bytes: 32 hexadecimal characters and then ".json". Any
  // other length fails before the hexadecimal test.
  return name.size() == 32 + suffix.size() && name.substr(32) == suffix &&
         foundation::patterns::isHex32(name.substr(0, 32));
}

bool Digest(std::string_view text) { return foundation::patterns::isDigest(text); }

bool ValidRequest(const Request& request) {
  if (request.schema != 1 || request.operation != "submit") return false;
  const std::string& file = request.requestFile;
  if (file.empty() || file.front() != '/') return false;
  // The leading '/' is already checked, so rfind always finds a slash, and the substring is the
  // text after the last one.
  return RequestName(std::string_view(file).substr(file.rfind('/') + 1)) && Digest(request.sha256);
}

foundation::Result<Request> ParseRequest(std::string_view frame) {
  if (frame.empty() || frame.size() > kMaximumFrame || frame.back() != '\n') {
    return foundation::fail("invalid updater frame length");
  }
  Request request;
  if (!json::decode(frame, request, {.refuseUnknownMembers = true}) || !ValidRequest(request)) {
    return foundation::fail("invalid updater request");
  }
  // The decode read the first value only; nothing but white space (the final
  // line feed among it) may follow it.
  json::Tokenizer tokens(frame);
  auto first = tokens.next();
  if (!first || !*first || !json::skipValue(tokens, **first) || !tokens.onlyWhitespaceRemains()) {
    return foundation::fail("unexpected additional updater input");
  }
  return request;
}

std::string receiptLine(const Receipt& receipt) {
  std::string line = json::encode(receipt);
  line.push_back('\n');
  return line;
}

}  // namespace update_protocol
