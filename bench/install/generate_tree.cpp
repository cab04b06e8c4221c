// Writes the benchmark's application tree: FILES files totalling exactly BYTES
// bytes in folders of 100, most of them small and a few large, like an
// application bundle. The content is pseudo-random (no file system can
// compress or share it) and the same for the same arguments.
//
// usage: generate-tree DIR [FILES] [BYTES]

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint64_t state = 0x9e3779b97f4a7c15ull;
uint64_t next() {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "generate-tree: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void makeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + path);
}

void writeFile(const std::string& path, uint64_t size, mode_t mode, std::vector<uint64_t>& buffer) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) die("create " + path);
  while (size > 0) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(size, buffer.size() * sizeof(uint64_t)));
    for (size_t i = 0; i < (chunk + 7) / 8; ++i) buffer[i] = next();
    if (::write(fd, buffer.data(), chunk) != static_cast<ssize_t>(chunk)) die("write " + path);
    size -= chunk;
  }
  if (::fchmod(fd, mode) != 0 || ::close(fd) != 0) die("close " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: generate-tree DIR [FILES] [BYTES]\n", stderr);
    return 2;
  }
  const std::string root = argv[1];
  const uint64_t files = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20'000;
  const uint64_t total = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : (1ull << 30);
  if (files < 2) {
    std::fputs("generate-tree: at least 2 files\n", stderr);
    return 2;
  }

  // One file in a hundred is large; the others are 512 bytes to 32 KiB. The
  // large ones share what the small ones leave of the total.
  std::vector<uint64_t> sizes(files);
  uint64_t small = 0;
  uint64_t large = 0;
  for (uint64_t i = 0; i < files; ++i) {
    if (i % 100 == 99) {
      ++large;
    } else {
      sizes[i] = 512 + next() % (32 * 1024 - 512);
      small += sizes[i];
    }
  }
  if (large == 0 || small >= total) {
    std::fputs("generate-tree: too many files for the total\n", stderr);
    return 2;
  }
  const uint64_t share = (total - small) / large;
  uint64_t rest = (total - small) % large;
  for (uint64_t i = 0; i < files; ++i) {
    if (i % 100 != 99) continue;
    sizes[i] = share + (rest > 0 ? 1 : 0);
    if (rest > 0) --rest;
  }

  makeDirectory(root);
  makeDirectory(root + "/Contents");
  makeDirectory(root + "/Contents/MacOS");
  makeDirectory(root + "/Contents/Resources");
  std::vector<uint64_t> buffer(1 << 17);
  for (uint64_t i = 0; i < files; ++i) {
    std::string path;
    mode_t mode = 0644;
    if (i == 0) {
      path = root + "/Contents/MacOS/Quillmar";
      mode = 0755;
    } else {
      const std::string folder = root + "/Contents/Resources/part-" + std::to_string(i / 100);
      if (i % 100 == 0 || i == 1) makeDirectory(folder);
      path = folder + "/file-" + std::to_string(i) + ".bin";
    }
    writeFile(path, sizes[i], mode, buffer);
  }
  return 0;
}
