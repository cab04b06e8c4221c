// The rules on single values: allowed URLs and relative paths.

#include "foundation/url/url.hpp"
#include "release_gate/gate.hpp"

namespace release_gate {
namespace {

// Compares with "https" ignoring case by lowering only ASCII capitals (adding 32), so "HTTPS"
// passes while a scheme of any other length fails at once.
bool isHttps(std::string_view scheme) {
  constexpr std::string_view kHttps = "https";
  if (scheme.size() != kHttps.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    const char c = scheme[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != kHttps[i]) return false;
  }
  return true;
}

}  // namespace

bool allowedURL(std::string_view text, std::span<const std::string> origins) {
  auto url = foundation::url::parse(text);
  if (!url || !isHttps(url->scheme) || url->userinfo || (url->fragment && !url->fragment->empty()) ||
      url->host.empty()) {
    return false;
  }
  for (const std::string& origin : origins) {
    if (origin.size() == 8 + url->host.size() && origin.starts_with("https://") && origin.ends_with(url->host)) {
      return true;
    }
  }
  return false;
}

bool relative(std::string_view path) {
  constexpr size_t kMaxBytes = 240;
  if (path.empty() || path.size() > kMaxBytes) return false;
  for (char c : path) {
    if (c == '\\' || c == ':' || c == '\0' || c == '\n' || c == '\r') return false;
  }
  // Splits at each "/" in turn; a leading, trailing or doubled slash, as in "a//b", yields an
  // empty element and refuses the path.
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view element = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (element.empty() || element == "." || element == ".." || element.back() == ' ' || element.back() == '.') {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace release_gate
