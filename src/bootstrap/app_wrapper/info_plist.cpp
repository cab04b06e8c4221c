// The wrapper's Info.plist: one line of XML naming the application, its
// bundle identifier, its executable, icon and version.

#include <expat.h>

#include <cstdint>

#include "bootstrap/app_wrapper/wrapper_internal.hpp"

namespace bootstrap::app_wrapper::detail {

namespace {

// Decodes one UTF-8 character; 0 when the bytes there are not valid UTF-8.
size_t decodeUtf8(std::string_view text, size_t at, char32_t& out) {
  // Casting to uint8_t keeps bytes 0x80–0xFF positive for the mask tests below.
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t first = byte(at);
  size_t length = 0;
  char32_t minimum = 0;
  if (first < 0x80) {
    out = first;
    return 1;
  }
  // The lead byte fixes the sequence length and its payload bits, and sets the smallest code point
  // that length may encode. For "é" (C3 A9): 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9,
  // which is at least 0x80, so the result is length 2.
  if ((first & 0xE0) == 0xC0) {
    length = 2, out = first & 0x1F, minimum = 0x80;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3, out = first & 0x0F, minimum = 0x800;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4, out = first & 0x07, minimum = 0x10000;
  } else {
    // A continuation byte (10xxxxxx) or a lead byte of F8–FF cannot start a character.
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    out = (out << 6) | (byte(at + i) & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below 0x80), surrogates and values past U+10FFFF.
  if (out < minimum || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return 0;
  return length;
}

// XML 1.0 admits these characters only.
bool xmlCharacter(char32_t c) {
  // The C0 controls other than tab, LF and CR are excluded, and so are surrogates, U+FFFE and
  // U+FFFF.
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Character data: the five markup characters and the three white-space
// controls as references; anything XML cannot carry becomes U+FFFD.
void appendEscaped(std::string& out, std::string_view text) {
  // An invalid byte consumes exactly one byte and becomes one U+FFFD, so decoding resumes at the
  // next byte.
  for (size_t at = 0; at < text.size();) {
    char32_t c = 0;
    size_t length = decodeUtf8(text, at, c);
    if (length == 0) {
      length = 1;
      c = 0xFFFD;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // A literal CR or CR LF would be normalised by an XML parser; character references keep
      // these controls exactly.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        // U+FFFD itself is written out as its three-byte UTF-8 form, the same bytes used for
        // replacements.
        if (!xmlCharacter(c) || c == 0xFFFD) {
          out += "\xEF\xBF\xBD";
        } else {
          // Valid characters keep their original bytes unchanged.
          out.append(text.substr(at, length));
        }
    }
    at += length;
  }
}

// The key is written verbatim and only the value is escaped; every call passes a fixed key.
void appendString(std::string& out, std::string_view key, std::string_view value) {
  out += "<key>";
  out += key;
  out += "</key><string>";
  appendEscaped(out, value);
  out += "</string>";
}

}  // namespace

Result<std::string> infoPlist(std::string_view name, std::string_view bundleIdentifier, std::string_view version) {
  // Cuts the version at the first '-': "1.2.3-beta.1" gives "1.2.3". With no '-', find returns
  // npos and the whole version is kept.
  const std::string_view shortVersion = version.substr(0, version.find('-'));
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"
      "<plist version=\"1.0\"><dict>";
  appendString(out, "CFBundleName", name);
  appendString(out, "CFBundleDisplayName", name);
  appendString(out, "CFBundleIdentifier", bundleIdentifier);
  appendString(out, "CFBundleExecutable", kExecutableName);
  appendString(out, "CFBundleIconFile", "icon.icns");
  appendString(out, "CFBundlePackageType", "APPL");
  appendString(out, "CFBundleVersion", shortVersion);
  appendString(out, "CFBundleShortVersionString", shortVersion);
  out += "<key>NSHighResolutionCapable</key><true/></dict></plist>\n";
  // The finished document is parsed back, and any parse error is returned instead of the text.
  if (auto checked = wellFormedXml(out); !checked) return std::unexpected(checked.error());
  return out;
}

Status wellFormedXml(std::string_view document) {
  // External entities and the document type's subset are never fetched: the
  // parser only proves the text well-formed.
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) return foundation::fail("cannot create XML parser");
  // The whole document is parsed in one call marked final, so an unclosed element is reported as
  // an error.
  const XML_Status status = XML_Parse(parser, document.data(), static_cast<int>(document.size()), XML_TRUE);
  std::optional<foundation::Error> failure;
  if (status != XML_STATUS_OK) {
    // The message is built before XML_ParserFree, because reading the error code needs the live
    // parser.
    failure = foundation::Error(std::string("invalid Mac property list: ") + XML_ErrorString(XML_GetErrorCode(parser)));
  }
  XML_ParserFree(parser);
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace bootstrap::app_wrapper::detail
