/*
 * Creates a uniquely named directory under TMPDIR or /tmp with mkdtemp and removes the whole tree
 * on destruction, alongside small file helpers that report problems through gtest.
 */
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "foundation/files/files.hpp"

namespace test_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/qm-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = pattern;
}

// The second walk is depth-first, so each directory goes after its contents; FTW_PHYS keeps links
// from being followed out of the tree.
TempDir::~TempDir() {
  // Make every directory writable again first, so read-only fixtures go too.
  ::nftw(
      path_.c_str(),
      [](const char* path, const struct stat* status, int type, FTW*) {
        if (type == FTW_D) ::chmod(path, (status->st_mode & 07777) | 0700);
        return 0;
      },
      32, FTW_PHYS);
  ::nftw(
      path_.c_str(), [](const char* path, const struct stat*, int, FTW*) { return ::remove(path); }, 32,
      FTW_DEPTH | FTW_PHYS);
}

void writeFile(const std::string& path, std::string_view bytes, unsigned mode) {
  // Created as 0600 and given its mode only after the bytes are in, so a read-only mode cannot
  // block the write.
  foundation::files::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd) << "create " << path;
  auto written = foundation::files::writeAll(fd.get(), bytes, path);
  ASSERT_TRUE(written) << written.error().text();
  ::fchmod(fd.get(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void makeDirs(const std::string& path, unsigned mode) {
  // Starting at 1 skips a leading slash; each prefix is made in turn and mkdir errors such as an
  // existing folder are ignored, so only the final stat can fail the test.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    ::mkdir(prefix.c_str(), mode);
    if (slash == std::string::npos) break;
  }
  struct stat status{};
  ASSERT_EQ(::stat(path.c_str(), &status), 0) << path;
}

bool exists(const std::string& path) {
  struct stat status{};
  return ::lstat(path.c_str(), &status) == 0;
}

unsigned modeOf(const std::string& path) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

}  // namespace test_support
