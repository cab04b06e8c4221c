#pragma once
// Installing an admitted shared owner generation for an installation whose
// programs are the shared launcher programs.

#include <string>

#include "foundation/errors/error.hpp"

namespace bootstrap::shared_launchers {

// Used by the installation instead of its own steps when the existing record
// names an owner program root.
foundation::Status installSharedOwnerCandidate(const std::string& root, const std::string& data,
                                               const std::string& expectedDigest, bool lockHeld);

}  // namespace bootstrap::shared_launchers
