/*
 * Refuses shared owner installation outright: whatever root, data, digest or lock flag is given,
 * the call returns a failure.
 */
#include "bootstrap/shared_launchers/shared_launchers.hpp"

namespace bootstrap::shared_launchers {

foundation::Status installSharedOwnerCandidate(const std::string&, const std::string&, const std::string&, bool) {
  return foundation::fail("shared owner installation is not available in this build");
}

}  // namespace bootstrap::shared_launchers
