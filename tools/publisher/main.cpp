// quillmar-publish: bundle descriptors, signing keys and signed manifests for
// the people who publish the application.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"

namespace {

constexpr const char* kUsage =
    "usage: quillmar-publish <command> [arguments]\n"
    "commands:\n"
    "  bundle   write the bundle descriptor for a directory and print its generation name\n"
    "  keygen   make an Ed25519 key pair (PEM)\n"
    "  sign     sign a manifest file into a payload and signature envelope\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string_view command = argv[1];
  std::vector<std::string> arguments(argv + 2, argv + argc);
  if (command == "bundle") return publisher::runBundle(arguments);
  if (command == "keygen") return publisher::runKeygen(arguments);
  if (command == "sign") return publisher::runSign(arguments);
  std::fputs(kUsage, stderr);
  return 2;
}
