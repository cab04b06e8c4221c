#pragma once
// Making the descriptor of a bundle directory: what the publisher tool does,
// and what tests and the demo use to build bundles.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrap/bundles/bundle.hpp"

namespace bootstrap::bundles {

struct DescribeOptions {
  std::string target = "darwin-amd64";
  std::string version;
  std::string entry;
  // When its profileSHA256 is empty it is taken from the profile member in the tree.
  std::optional<ApplicationIdentity> identity;
};

// Every regular file and symbolic link below the directory (except a
// descriptor at its top), in byte order of their paths, with the sizes,
// digests, permission bits and link texts found on disk. It is not verified
// here: callers run verifyBundle on it before they publish it.
Result<Bundle> describeDirectory(const std::string& directory, const DescribeOptions& options);

// Every regular file and symbolic link below the directory, in byte order of
// their paths, with what is found on disk; `skipped` is a top-level name left
// out (the record that will describe the tree).
Result<std::vector<File>> describeFiles(const std::string& directory, std::string_view skipped);

// Writes "quillmar-bundle.json" at the top of the directory (0644) and
// returns the generation name: the SHA-256 of the written file.
Result<std::string> writeDescriptor(const std::string& directory, const Bundle& bundle);

}  // namespace bootstrap::bundles
