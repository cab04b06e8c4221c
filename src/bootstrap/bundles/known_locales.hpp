#pragma once
// The locale names whose resource folders ("Contents/Resources/<name>.lproj")
// a macOS generation may carry empty beyond its inventory: the platform
// creates them for the languages the application declares.

#include <array>
#include <string_view>

namespace bootstrap::bundles {

inline constexpr std::array<std::string_view, 55> kKnownLocales = {
    "te", "bn", "af", "ca",    "cs", "hi",    "it",  "zh_TW", "lv", "mr",    "hr", "ro", "fa", "ja",
    "tr", "ur", "nl", "ar",    "es", "sl",    "vi",  "ko",    "da", "fr",    "nb", "pl", "sk", "et",
    "ms", "uk", "he", "es_419", "ru", "fil",  "en",  "bg",    "am", "id",    "sv", "ml", "hu", "lt",
    "th", "en_GB", "fi", "pt_PT", "sw", "gu", "pt_BR", "ta",  "sr", "el",    "kn", "zh_CN", "de",
};

constexpr bool knownLocale(std::string_view name) {
  for (std::string_view known : kKnownLocales) {
    if (known == name) return true;
  }
  return false;
}

}  // namespace bootstrap::bundles
