#pragma once
// Installing one exact bundle into a private per-user installation: a first
// installation makes the generation active; into an existing one the
// generation is staged as pending. An interrupted installation is continued by
// running it again with the same bundle.

#include <string>

#include "foundation/errors/error.hpp"

namespace bootstrap::installation {

using foundation::Result;
using foundation::Status;

// What the installation takes from the machine it runs on.
struct InstallHost {
  // The running program, copied as the installation's "quillmar-bootstrap";
  // empty when it cannot be determined.
  std::string executablePath;
  // The account's home directory, for the Mac wrapper's link; empty when unknown.
  std::string home;

  // The running program's path and the real user's home from the user database.
  static InstallHost current();
};

// expectedDigest must be exactly the SHA-256 of the bundle's
// "quillmar-bundle.json" in lowercase. With lockHeld the caller already holds
// the root's installation lock.
Status installOwned(const std::string& bundle, const std::string& root, const std::string& data,
                    const std::string& expectedDigest, bool shortcutWanted, bool lockHeld, const InstallHost& host);

}  // namespace bootstrap::installation
