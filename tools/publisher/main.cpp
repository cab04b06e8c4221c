// quillmar-publish: bundle descriptors, signing keys, signed manifests and
// signed program sources for the people who publish the application.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"

namespace {

constexpr const char* kUsage =
    "usage: quillmar-publish <command> [arguments]\n"
    "commands:\n"
    "  bundle             write the bundle descriptor for a directory and print its generation name\n"
    "  keygen             make an Ed25519 key pair (PEM)\n"
    "  sign               sign a manifest file into a payload and signature envelope\n"
    "  program-manifest   print the program manifest of a folder of program files\n"
    "  program-source     sign a runtime manifest and write the folder's quillmar-manifest.json\n"
    "  program-authority  print the program authority file of a machine baseline\n";

}  // namespace

// Dispatches on the first argument and passes every later argument, without the command name, to
// the command, whose return value becomes the exit status. A missing or unknown command prints the
// usage and gives status 2, the same status the commands use for argument errors.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string_view command = argv[1];
  // With only a command given, argv + 2 equals argv + argc and the command gets an empty list.
  std::vector<std::string> arguments(argv + 2, argv + argc);
  if (command == "bundle") return publisher::runBundle(arguments);
  if (command == "keygen") return publisher::runKeygen(arguments);
  if (command == "sign") return publisher::runSign(arguments);
  if (command == "program-manifest") return publisher::runProgramManifest(arguments);
  if (command == "program-source") return publisher::runProgramSource(arguments);
  if (command == "program-authority") return publisher::runProgramAuthority(arguments);
  std::fputs(kUsage, stderr);
  return 2;
}
