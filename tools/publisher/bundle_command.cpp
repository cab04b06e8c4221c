// "bundle": writes "quillmar-bundle.json" for a directory, with every file's
// size, SHA-256 and permission bits and every link's text as found in the tree,
// and prints the bundle's generation name.

#include <cstdio>
#include <string>
#include <vector>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/records/records.hpp"
#include "commands.hpp"
#include "foundation/flags/flags.hpp"

namespace publisher {

namespace {

// Goes to standard output with status 0 for a help request, and to standard error with status 2
// for any other argument error.
constexpr const char* kBundleUsage =
    "usage: quillmar-publish bundle <directory> --version <version> --entry <relative path>\n"
    "                               [--target darwin-amd64] [--identity <identity.json>]\n"
    "The identity file holds an application identity; an empty profileSHA256 is filled in\n"
    "from the tree's Contents/Resources/bootstrap/application-identity.json.\n";

// Reports a failure after the arguments were accepted; status 1 keeps it apart from the argument
// errors' 2.
int refuse(const std::string& message) {
  std::fprintf(stderr, "quillmar-publish bundle: %s\n", message.c_str());
  return 1;
}

}  // namespace

// Takes the directory, then the flags, then builds the description, verifies it, writes the
// descriptor and prints the generation name, stopping at the first failure with status 1.
int runBundle(std::span<const std::string> arguments) {
  std::vector<std::string> rest(arguments.begin(), arguments.end());
  std::string directory;
  // The directory may come first or after the flags.
  if (!rest.empty() && !rest.front().starts_with("-")) {
    directory = rest.front();
    rest.erase(rest.begin());
  }
  foundation::flags::FlagSet flags;
  flags.text("target", "bundle target");
  flags.text("version", "application version");
  flags.text("entry", "relative path of the program to start");
  flags.text("identity", "file holding the application identity (JSON)");
  // The flag set reports a help request as an error, told apart here by kHelpRequested.
  if (auto parsed = flags.parse(rest); !parsed) {
    if (parsed.error().is(foundation::flags::kHelpRequested)) {
      std::fputs(kBundleUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "quillmar-publish bundle: %s\n%s", parsed.error().text().c_str(), kBundleUsage);
    return 2;
  }
  // A directory named both before and after the flags, or two named after them, clears the
  // directory so the check below refuses it; for example "a --version 1 b" ends with status 2.
  if (directory.empty() && flags.positional().size() == 1) {
    directory = flags.positional().front();
  } else if (!flags.positional().empty()) {
    directory.clear();  // more than one directory named
  }
  if (directory.empty() || flags.value("version").empty() || flags.value("entry").empty()) {
    std::fputs(kBundleUsage, stderr);
    return 2;
  }

  bootstrap::bundles::DescribeOptions options;
  // Without --target the DescribeOptions default stays.
  if (!flags.value("target").empty()) options.target = flags.value("target");
  options.version = flags.value("version");
  options.entry = flags.value("entry");
  if (!flags.value("identity").empty()) {
    auto bytes = bootstrap::records::readRecordBytes(flags.value("identity"));
    if (!bytes) return refuse(bytes.error().text());
    bootstrap::bundles::ApplicationIdentity identity;
    // Unknown members in the identity file are refused rather than dropped.
    if (auto decoded = foundation::json::decode(*bytes, identity, {.refuseUnknownMembers = true}); !decoded) {
      return refuse("identity: " + decoded.error().text());
    }
    options.identity = identity;
  }
  auto bundle = bootstrap::bundles::describeDirectory(directory, options);
  if (!bundle) return refuse(bundle.error().text());
  // Only a bundle the bootstrap would accept is published.
  if (auto verified = bootstrap::bundles::verifyBundle(directory, *bundle); !verified) {
    return refuse(verified.error().text());
  }
  // The descriptor is written only after verification, and the generation name it returns is
  // printed alone on standard output.
  auto generation = bootstrap::bundles::writeDescriptor(directory, *bundle);
  if (!generation) return refuse(generation.error().text());
  std::printf("%s\n", generation->c_str());
  return 0;
}

}  // namespace publisher
