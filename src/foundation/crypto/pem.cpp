#include "foundation/crypto/pem.hpp"

#include "foundation/base64/base64.hpp"

namespace foundation::crypto::pem {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool isBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// The line that starts at `at` without its line feed, and the offset after it.
std::string_view lineAt(std::string_view text, size_t at, size_t& next) {
  const size_t feed = text.find('\n', at);
  if (feed == std::string_view::npos) {
    next = text.size();
    return text.substr(at);
  }
  next = feed + 1;
  return text.substr(at, feed - at);
}

std::string_view trimTrailingBlanks(std::string_view line) {
  while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
  return line;
}

// The label of a "<prefix><label>-----" line, or std::nullopt.
std::optional<std::string_view> labelOf(std::string_view line, std::string_view prefix) {
  line = trimTrailingBlanks(line);
  if (!line.starts_with(prefix) || !line.ends_with(kDashes) || line.size() < prefix.size() + kDashes.size()) {
    return std::nullopt;
  }
  return line.substr(prefix.size(), line.size() - prefix.size() - kDashes.size());
}

// The block whose BEGIN line starts at `at`, or std::nullopt.
std::optional<Found> blockAt(std::string_view text, size_t at) {
  size_t next = 0;
  const auto label = labelOf(lineAt(text, at, next), kBegin);
  if (!label || label->find(kDashes) != std::string_view::npos) return std::nullopt;
  std::string body;
  while (next < text.size()) {
    const size_t lineStart = next;
    const std::string_view line = lineAt(text, lineStart, next);
    if (line.starts_with(kEnd)) {
      if (labelOf(line, kEnd) != label) return std::nullopt;
      auto bytes = base64::decode(body);
      if (!bytes) return std::nullopt;
      return Found{Block{std::string(*label), std::move(*bytes)}, text.substr(next)};
    }
    // Stopping at the first line that cannot be body text (another BEGIN
    // line among them) keeps the search linear in the length of the text.
    for (char c : line) {
      if (isBlank(c)) continue;
      if (!isBase64Character(c)) return std::nullopt;
      body.push_back(c);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Found> decode(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    if (text.compare(at, kBegin.size(), kBegin) == 0) {
      if (auto found = blockAt(text, at)) return found;
    }
    const size_t feed = text.find('\n', at);
    if (feed == std::string_view::npos) break;
    at = feed + 1;
  }
  return std::nullopt;
}

std::string encode(std::string_view label, std::span<const uint8_t> bytes) {
  const std::string body = base64::encode(bytes);
  std::string out;
  out.reserve(body.size() + body.size() / 64 + 2 * label.size() + 40);
  out.append(kBegin).append(label).append(kDashes).push_back('\n');
  for (size_t i = 0; i < body.size(); i += 64) {
    out.append(body, i, 64).push_back('\n');
  }
  out.append(kEnd).append(label).append(kDashes).push_back('\n');
  return out;
}

}  // namespace foundation::crypto::pem
