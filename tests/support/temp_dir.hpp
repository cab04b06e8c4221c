#pragma once
// A private temporary directory removed with everything in it at the end of a test.

#include <string>
#include <string_view>

namespace test_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view relative) const { return path_ + "/" + std::string(relative); }

 private:
  std::string path_;
};

// Small file helpers that fail the current test on error.
void writeFile(const std::string& path, std::string_view bytes, unsigned mode = 0644);
std::string readFile(const std::string& path);
void makeDirs(const std::string& path, unsigned mode = 0755);
bool exists(const std::string& path);
unsigned modeOf(const std::string& path);

}  // namespace test_support
