#pragma once
// URL references (RFC 3986) split into their parts, each kept exactly as
// written: nothing is decoded, normalised or lower-cased, so a caller can
// compare a host byte for byte with the text it was configured with.

#include <optional>
#include <string>
#include <string_view>

#include "foundation/errors/error.hpp"

namespace foundation::url {

struct Url {
  std::string scheme;                   // empty for a reference without one
  bool hasAuthority = false;            // "//" followed the scheme
  std::optional<std::string> userinfo;  // present when the authority holds "@"
  std::string host;                     // host and ":port" when written; empty without authority
  std::string path;
  std::optional<std::string> query;     // after "?"
  std::optional<std::string> fragment;  // after "#"
};

// Refused: control characters (below U+0020 and DEL) anywhere, a colon in the
// first segment when no valid scheme precedes it, a "%" not followed by two
// hexadecimal digits in the user information, path or fragment, a host
// character outside letters, digits, "-._~!$&'()*+,;=" and bytes above 0x7F
// (or an escape of such a byte), a bracketed host other than an IPv6 or
// IPvFuture literal, a port that is not all digits.
Result<Url> parse(std::string_view text);

}  // namespace foundation::url
