#include <cstdio>

#include "commands.hpp"

namespace publisher {

int runBundle(std::span<const std::string>) {
  std::fputs("quillmar-publish: bundle is not available in this build\n", stderr);
  return 1;
}

}  // namespace publisher
