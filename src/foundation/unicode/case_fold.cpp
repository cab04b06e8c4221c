#include "foundation/unicode/case_fold.hpp"

namespace foundation::unicode {
namespace {

unsigned char lowerAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// The number of bytes at the start of `text` that equal `asciiName` under
// the fold, or npos when they do not.
size_t foldedPrefixLength(std::string_view text, std::string_view asciiName) {
  constexpr size_t kNoMatch = std::string_view::npos;
  size_t i = 0;
  for (char wanted : asciiName) {
    if (i >= text.size()) return kNoMatch;
    const auto want = lowerAscii(static_cast<unsigned char>(wanted));
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (lowerAscii(c) != want) return kNoMatch;
      ++i;
    } else if (want == 's' && text.substr(i, 2) == "\xC5\xBF") {  // U+017F
      i += 2;
    } else if (want == 'k' && text.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      i += 3;
    } else {
      return kNoMatch;
    }
  }
  return i;
}

}  // namespace

bool equalFoldAscii(std::string_view text, std::string_view asciiName) {
  return foldedPrefixLength(text, asciiName) == text.size();
}

bool hasPrefixFoldAscii(std::string_view text, std::string_view asciiPrefix) {
  return foldedPrefixLength(text, asciiPrefix) != std::string_view::npos;
}

}  // namespace foundation::unicode
