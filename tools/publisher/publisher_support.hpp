#pragma once
// What the publisher tool's commands share: bounded file reads, error reports
// and signing with a private key file.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.hpp"

namespace publisher {

// "quillmar-publish <command>: <error>" on standard error; returns status 1.
int report(std::string_view command, const foundation::Error& error);
// A regular file of at most `limit` bytes, read without following a final
// symbolic link. A secret file that other accounts can read is refused.
foundation::Result<std::string> readBounded(const std::string& path, size_t limit, bool secret);
// The Ed25519 signature of `message` under the private key in the PEM file.
foundation::Result<std::vector<uint8_t>> signWithKeyFile(const std::string& keyPath, std::string_view message);

}  // namespace publisher
