#pragma once
// The update request an account sends through the updater daemon and the
// receipt the broker answers with.
//
// A request frame is one line of JSON followed by a line feed, 1 to 4096 bytes
// in all:
//   {"schema":1,"operation":"submit","requestFile":"/abs/<32 hex>.json","sha256":"<64 hex>"}
// Member names match without regard to letter case, a repeated member takes
// its last value, and any other member refuses the frame. The receipt is one
// compact line: {"schema":1,"state":"Complete"|"Unconfirmed"|"Rejected","sha256":"<the request's>"}.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/errors/error.hpp"

namespace update_protocol {

inline constexpr size_t kMaximumFrame = 4096;

struct Request {
  int64_t schema = 0;
  std::string operation;
  std::string requestFile;
  std::string sha256;

  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("operation", operation);
    v("requestFile", requestFile);
    v("sha256", sha256);
  }
};

struct Receipt {
  int64_t schema = 1;
  std::string state;
  std::string sha256;

  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("state", state);
    v("sha256", sha256);
  }
};

// The three receipt states.
inline constexpr std::string_view kComplete = "Complete";
inline constexpr std::string_view kUnconfirmed = "Unconfirmed";
inline constexpr std::string_view kRejected = "Rejected";

// The last element of a request file: ^[a-f0-9]{32}\.json$
bool RequestName(std::string_view name);
// A SHA-256 in lower-case hexadecimal: ^[a-f0-9]{64}$
bool Digest(std::string_view text);

// A frame's bytes (its final line feed included) to a request that passes
// ValidRequest; "invalid updater frame length", "invalid updater request" or
// "unexpected additional updater input" otherwise.
foundation::Result<Request> ParseRequest(std::string_view frame);

// Schema 1, operation "submit", an absolute request file whose last element
// is a RequestName, and a Digest.
bool ValidRequest(const Request& request);

// The receipt as one compact JSON line with its final line feed.
std::string receiptLine(const Receipt& receipt);

}  // namespace update_protocol
