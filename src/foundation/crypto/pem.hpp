#pragma once
// PEM blocks (RFC 7468): a "-----BEGIN <label>-----" line, the base64 body,
// and the matching "-----END <label>-----" line.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace foundation::crypto::pem {

struct Block {
  std::string label;
  std::vector<uint8_t> bytes;
};

struct Found {
  Block block;
  // The text after the block's END line (and its line break).
  std::string_view rest;
};

// The first well-formed block of `text`. Text before it is skipped, as are
// blocks that are not well formed: a BEGIN line without its END line, an END
// line with another label or with more than whitespace after it, a body that
// is not strict standard base64 once its whitespace is removed (so header
// lines are not accepted). std::nullopt when there is none.
std::optional<Found> decode(std::string_view text);

// One block with the body in lines of 64 characters, ending in a line feed.
std::string encode(std::string_view label, std::span<const uint8_t> bytes);

}  // namespace foundation::crypto::pem
