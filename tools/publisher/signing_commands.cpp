#include <cstdio>

#include "commands.hpp"

namespace publisher {

int runKeygen(std::span<const std::string>) {
  std::fputs("quillmar-publish: keygen is not available in this build\n", stderr);
  return 1;
}

int runSign(std::span<const std::string>) {
  std::fputs("quillmar-publish: sign is not available in this build\n", stderr);
  return 1;
}

}  // namespace publisher
