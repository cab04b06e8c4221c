#pragma once
// Where fixture builders lay their files down: a folder tree of the host (a
// temporary directory of the test) or the private root, at absolute paths.
// Builders describe what to write once and work on either.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "foundation/errors/error.hpp"
#include "support/private_root.hpp"

namespace test_support {

using qm::test::Identity;

class FileTree {
 public:
  virtual ~FileTree() = default;
  // Creates the directory (and missing parents, root 0755) and sets its owner
  // and mode exactly, also when it existed.
  virtual foundation::Status directory(const std::string& path, Identity owner, mode_t mode) = 0;
  // Creates or truncates the file (never through a final link) in an
  // existing folder, then sets owner and mode exactly.
  virtual foundation::Status file(const std::string& path, std::string_view bytes, Identity owner, mode_t mode) = 0;
  // The same with the content of a file the host can read (inside the private
  // root, one of the build tree).
  virtual foundation::Status copy(const std::string& hostPath, const std::string& path, Identity owner,
                                  mode_t mode) = 0;
};

// The host's own file system. Owners are set only when the test runs as
// root; otherwise every file stays the test's own.
class HostTree final : public FileTree {
 public:
  foundation::Status directory(const std::string& path, Identity owner, mode_t mode) override;
  foundation::Status file(const std::string& path, std::string_view bytes, Identity owner, mode_t mode) override;
  foundation::Status copy(const std::string& hostPath, const std::string& path, Identity owner, mode_t mode) override;
};

// Paths inside a private root.
class PrivateRootTree final : public FileTree {
 public:
  explicit PrivateRootTree(qm::test::PrivateRoot& root) : root_(root) {}
  foundation::Status directory(const std::string& path, Identity owner, mode_t mode) override;
  foundation::Status file(const std::string& path, std::string_view bytes, Identity owner, mode_t mode) override;
  foundation::Status copy(const std::string& hostPath, const std::string& path, Identity owner, mode_t mode) override;

 private:
  qm::test::PrivateRoot& root_;
};

// The whole content of a host file; an error when it cannot be read.
foundation::Result<std::string> readHostFile(const std::string& path);

}  // namespace test_support
