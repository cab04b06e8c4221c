#include "foundation/url/url.hpp"

namespace foundation::url {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
int hexValue(char c) { return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

std::unexpected<Error> invalid(std::string_view what) { return fail("url: " + std::string(what)); }

// Every "%" begins an escape of two hexadecimal digits.
bool validEscapes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool validUserinfo(std::string_view text) {
  for (char c : text) {
    if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '%') return false;
  }
  return validEscapes(text);
}

// A registered name: letters, digits, unreserved and sub-delimiter
// characters, bytes of internationalised names as they are or escaped.
bool validRegisteredName(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Escapes stand only for bytes that could not be written as they are.
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]) || hexValue(text[i + 1]) < 8) {
        return false;
      }
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c) && static_cast<unsigned char>(c) < 0x80) {
      return false;
    }
  }
  return true;
}

// The inside of "[...]": an IPv6 address with an optional zone ("%25" and
// the zone name), or an IPvFuture literal ("v" hex "." ...).
bool validIpLiteral(std::string_view text) {
  if (text.empty()) return false;
  if (text[0] == 'v' || text[0] == 'V') {
    const size_t dot = text.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 >= text.size()) return false;
    for (size_t i = 1; i < dot; ++i) {
      if (!isHex(text[i])) return false;
    }
    for (char c : text.substr(dot + 1)) {
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
    }
    return true;
  }
  std::string_view address = text;
  if (const size_t zone = text.find('%'); zone != std::string_view::npos) {
    const std::string_view name = text.substr(zone);
    if (!name.starts_with("%25") || name.size() == 3 || !validEscapes(name)) return false;
    for (char c : name) {
      if (!isUnreserved(c) && c != '%') return false;
    }
    address = text.substr(0, zone);
  }
  if (address.find(':') == std::string_view::npos) return false;
  for (char c : address) {
    if (!isHex(c) && c != ':' && c != '.') return false;
  }
  return true;
}

Status checkHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with("[")) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return invalid("missing ']' in host");
    if (!validIpLiteral(host.substr(1, close - 1))) return invalid("invalid IP literal in host");
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && after[0] != ':') return invalid("invalid character after IP literal in host");
    name = {};
    port = after;
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  if (!validRegisteredName(name)) return invalid("invalid character in host");
  for (size_t i = 1; i < port.size(); ++i) {
    if (!isDigit(port[i])) return invalid("invalid port");
  }
  return {};
}

}  // namespace

Result<Url> parse(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return invalid("control character");
  }
  Url url;
  std::string_view rest = text;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment.emplace(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (!validEscapes(*url.fragment)) return invalid("invalid escape in fragment");
  }
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query.emplace(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  // A scheme is the text before the first ":" when no "/" comes earlier.
  const size_t colon = rest.find(':');
  if (colon != std::string_view::npos && rest.find('/') > colon) {
    const std::string_view scheme = rest.substr(0, colon);
    bool valid = !scheme.empty() && isAlpha(scheme[0]);
    for (char c : scheme) valid = valid && (isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.');
    if (!valid) return invalid("missing or invalid scheme");
    url.scheme.assign(scheme);
    rest = rest.substr(colon + 1);
  }

  if (rest.starts_with("//")) {
    url.hasAuthority = true;
    rest = rest.substr(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.userinfo.emplace(authority.substr(0, at));
      if (!validUserinfo(*url.userinfo)) return invalid("invalid user information");
      authority = authority.substr(at + 1);
    }
    if (auto checked = checkHost(authority); !checked) return std::unexpected(checked.error());
    url.host.assign(authority);
  }
  if (!validEscapes(rest)) return invalid("invalid escape in path");
  url.path.assign(rest);
  return url;
}

}  // namespace foundation::url
