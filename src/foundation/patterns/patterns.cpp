/*
 * Checks text against fixed shapes by hand, accepting lowercase hex only, so uppercase digits
 * always fail.
 */
#include "foundation/patterns/patterns.hpp"

namespace foundation::patterns {
namespace {

bool lowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// [a-z][a-z0-9-]{0,39}
bool targetLabel(std::string_view label) {
  // At most 40 bytes: one leading letter and up to 39 more.
  if (label.empty() || label.size() > 40) return false;
  if (label[0] < 'a' || label[0] > 'z') return false;
  for (char c : label.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

bool isLowerHex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!lowerHexDigit(c)) return false;
  }
  return true;
}

bool isDigest(std::string_view text) { return isLowerHex(text, 64); }
bool isHex32(std::string_view text) { return isLowerHex(text, 32); }

bool isUuidV4(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // The hyphens sit at offsets 8, 13, 18 and 23 of the 36-character form.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!lowerHexDigit(c)) {
      return false;
    }
  }
  // Offset 14 must be the version digit 4, and offset 19 one of 8, 9, a or b.
  return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

bool isApplicationTarget(std::string_view text) {
  // Only the first dot splits the text; any second dot lands in the second label and fails there.
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return targetLabel(text);
  return targetLabel(text.substr(0, dot)) && targetLabel(text.substr(dot + 1));
}

}  // namespace foundation::patterns
