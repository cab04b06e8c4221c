#pragma once
// Small application bundles for the bootstrap tests, built on disk and
// described with the same code the publisher tool uses.

#include <optional>
#include <string>

#include "bootstrap/bundles/bundle.hpp"

namespace bundle_fixture {

using bootstrap::bundles::ApplicationIdentity;
using bootstrap::bundles::Bundle;

inline constexpr const char* kEntry = "Contents/MacOS/Quillmar";
inline constexpr const char* kProfile = "Contents/Resources/bootstrap/application-identity.json";
inline constexpr const char* kIcon = "Contents/Resources/bootstrap/icon.icns";
inline constexpr const char* kBootstrapMember = "Contents/Resources/bootstrap/quillmar-bootstrap";

struct Options {
  std::string version = "1.0.0";
  std::string payload = "first payload\n";  // content of Contents/Resources/app/main.js
  bool identity = false;
  std::string product = "Quillmar Systems";
  int64_t revision = 1;
  std::string icon = "icns-fixture-icon";  // must begin with "icns" to be a valid container
  std::optional<std::string> bootstrap;    // bytes of the bundle's bootstrap member
  bool verify = true;                      // fail the test unless the bundle verifies
};

struct Made {
  Bundle bundle;
  std::string generation;  // SHA-256 of the written descriptor
};

ApplicationIdentity sampleIdentity(int64_t revision = 1);
// The identity profile text for the identity and icon bytes.
std::string profileText(const std::string& product, const std::string& project, int64_t revision,
                        const std::string& icon);

// Writes the tree into `directory` (created if missing), describes it and
// writes its descriptor. Fails the current test on error.
Made makeBundle(const std::string& directory, const Options& options = {});

}  // namespace bundle_fixture
