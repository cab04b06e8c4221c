#pragma once
// The projects an application identity may name. An identity for any other
// project is refused wherever identities are checked.

#include <array>
#include <string_view>

namespace bootstrap::bundles {

inline constexpr std::array<std::string_view, 10> kRecognisedProjects = {
    "vuro",
    "kesra",
    "quillmar",
    "quillmar-beta",
    "quillmar-preview",
    "quillmar-canary",
    "quillmar-dev",
    "quillmar-education",
    "quillmar-enterprise",
    "quillmar-internal",
};

constexpr bool recognisedProject(std::string_view project) {
  for (std::string_view known : kRecognisedProjects) {
    if (known == project) return true;
  }
  return false;
}

}  // namespace bootstrap::bundles
