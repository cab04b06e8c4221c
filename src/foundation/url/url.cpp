/*
 * Splits a URL into its parts from the outside in: the fragment at the first "#", the query at the
 * first "?", then the scheme, then an authority introduced by "//". Each part is held as a view of
 * the input and checked by a small character-class validator. Strings are copied into the Url only
 * after every check passes.
 */
#include "foundation/url/url.hpp"

namespace foundation::url {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Setting bit 0x20 lowers an ASCII letter, so one range test covers both cases of a to f.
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
  // A "%" within the last two bytes has no room for two digits and fails.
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
    // A first hex digit below 8 means an escaped byte below 0x80, which could have been written
    // directly, so "%41" is rejected while "%C3" passes.
    if (c == '%') {
      // Escapes stand only for bytes that could not be written as they are.
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]) || hexValue(text[i + 1]) < 8) {
        return false;
      }
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c) && static_cast<unsigned char>(c) < 0x80) {
      // Only ASCII bytes outside the allowed classes reach this; bytes from 0x80 up pass as they
      // are, so UTF-8 names are accepted unescaped.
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
    // dot < 2 requires at least one hex digit after the "v", and dot + 1 < size requires something
    // after the dot.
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
    // The zone must begin with the escaped "%" ("%25") and name something, so "fe80::1%25" alone
    // fails.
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
    // Only a port may follow the closing bracket; name is then left empty, which
    // validRegisteredName accepts.
    if (!after.empty() && after[0] != ':') return invalid("invalid character after IP literal in host");
    name = {};
    port = after;
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // rfind takes the last colon. The port view keeps that colon, which is why the digit loop
    // below starts at index 1, and an empty port after the colon passes.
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
  // The parts as views of `text`; the result is built once all are valid.
  std::string_view rest = text;
  std::optional<std::string_view> fragment;
  std::optional<std::string_view> query;
  std::optional<std::string_view> userinfo;
  std::string_view scheme;
  std::string_view host;
  bool hasAuthority = false;
  // The fragment is cut first, so a "?" after "#" stays in the fragment.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    if (!validEscapes(*fragment)) return invalid("invalid escape in fragment");
  }
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }

  // A scheme is the text before the first ":" when no "/" comes earlier.
  const size_t colon = rest.find(':');
  // find returns npos when there is no slash, which is greater than any colon position, so
  // "mailto:x" has a scheme while "./a:b" does not.
  if (colon != std::string_view::npos && rest.find('/') > colon) {
    scheme = rest.substr(0, colon);
    bool valid = !scheme.empty() && isAlpha(scheme[0]);
    for (char c : scheme) valid = valid && (isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.');
    if (!valid) return invalid("missing or invalid scheme");
    rest = rest.substr(colon + 1);
  }

  if (rest.starts_with("//")) {
    hasAuthority = true;
    rest = rest.substr(2);
    const size_t slash = rest.find('/');
    host = rest.substr(0, slash);
    // The path keeps its leading slash; with no slash after the authority, the path is empty.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" ends the user information; validUserinfo admits no "@", so a second one fails.
    if (const size_t at = host.rfind('@'); at != std::string_view::npos) {
      userinfo = host.substr(0, at);
      if (!validUserinfo(*userinfo)) return invalid("invalid user information");
      host = host.substr(at + 1);
    }
    if (auto checked = checkHost(host); !checked) return std::unexpected(checked.error());
  }
  // Without an authority, all that is left after the scheme is treated as the path.
  if (!validEscapes(rest)) return invalid("invalid escape in path");

  Url url;
  url.scheme.assign(scheme);
  url.hasAuthority = hasAuthority;
  if (userinfo) url.userinfo.emplace(*userinfo);
  url.host.assign(host);
  url.path.assign(rest);
  if (query) url.query.emplace(*query);
  if (fragment) url.fragment.emplace(*fragment);
  return url;
}

}  // namespace foundation::url
