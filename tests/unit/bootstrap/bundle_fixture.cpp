/*
 * Builds small application bundles on disk for the bootstrap tests and runs them through the
 * library's describe, verify and descriptor-writing steps. sampleIdentity and profileText produce
 * an identity and a profile JSON for the same revision. makeBundle writes the profile only when an
 * identity is requested, and embeds the icon's size and SHA-256 so the profile pins the icon file
 * it writes. Failures are reported with ADD_FAILURE and leave the returned Made partly filled.
 */
#include "bundle_fixture.hpp"

#include <gtest/gtest.h>

#include "bootstrap/bundles/bundle.hpp"
#include "foundation/crypto/sha256.hpp"
#include "support/temp_dir.hpp"

namespace bundle_fixture {

ApplicationIdentity sampleIdentity(int64_t revision) {
  ApplicationIdentity identity;
  identity.identitySchema = 1;
  identity.project = "vuro";
  identity.target = "darwin-x64";
  identity.identityRevision = revision;
  identity.nativeBinding = {"quillmar-vuro-launcher", "quillmar-vuro", "com.quillmar.vuro"};
  return identity;
}

std::string profileText(const std::string& product, const std::string& project, int64_t revision,
                        const std::string& icon) {
  // Keys come in a fixed order so tests can edit the text by plain string replacement; for
  // example, the 10-byte icon "icns-bytes" gives "bytes":10.
  return "{\"schema\":1,\"project\":\"" + project + "\",\"revision\":" + std::to_string(revision) +
         ",\"names\":{\"product\":\"" + product + "\",\"publisher\":\"Quillmar Studios\"}" +
         ",\"assets\":{\"macIcon\":{\"bytes\":" + std::to_string(icon.size()) + ",\"sha256\":\"" +
         foundation::crypto::sha256Hex(icon) + "\"}}}";
}

Made makeBundle(const std::string& directory, const Options& options) {
  using test_support::makeDirs;
  using test_support::writeFile;
  makeDirs(directory + "/Contents/MacOS");
  makeDirs(directory + "/Contents/Resources/app");
  makeDirs(directory + "/Contents/Resources/bootstrap");
  // The entry is written with mode 0755; verification requires the declared entry mode to be
  // executable.
  writeFile(directory + "/" + kEntry, "#!/bin/sh\necho quillmar " + options.version + "\n", 0755);
  writeFile(directory + "/Contents/Resources/app/main.js", options.payload, 0644);
  if (options.bootstrap) writeFile(directory + "/" + kBootstrapMember, *options.bootstrap, 0755);
  bootstrap::bundles::DescribeOptions describe;
  describe.version = options.version;
  describe.entry = kEntry;
  // The icon is written for every bundle, with or without an identity, so legacy bundles also
  // contain kIcon.
  writeFile(directory + "/" + kIcon, options.icon, 0644);
  if (options.identity) {
    // The project is fixed to "vuro", matching sampleIdentity, and the revision and icon bytes are
    // the same ones the identity and icon file use, so profile, identity and icon agree.
    writeFile(directory + "/" + kProfile, profileText(options.product, "vuro", options.revision, options.icon), 0644);
    describe.identity = sampleIdentity(options.revision);
  }
  Made made;
  auto described = bootstrap::bundles::describeDirectory(directory, describe);
  // On failure, bundle stays default-constructed and generation stays empty.
  if (!described) {
    ADD_FAILURE() << "describe " << directory << ": " << described.error().text();
    return made;
  }
  made.bundle = *described;
  // options.verify = false still writes a descriptor, for bundles meant to fail verification.
  if (options.verify) {
    auto verified = bootstrap::bundles::verifyBundle(directory, made.bundle);
    if (!verified) ADD_FAILURE() << "verify " << directory << ": " << verified.error().text();
  }
  auto generation = bootstrap::bundles::writeDescriptor(directory, made.bundle);
  if (!generation) {
    ADD_FAILURE() << "write descriptor: " << generation.error().text();
    return made;
  }
  made.generation = *generation;
  return made;
}

}  // namespace bundle_fixture
