#pragma once
// Which installation a launch runs: the given root itself, unless the root is
// a machine root carrying a machine baseline record, in which case the
// account's installation derived from it is launched.

#include <string>

#include "bootstrap/machine/machine.hpp"
#include "foundation/errors/error.hpp"

namespace bootstrap::machine {

// The installation root to launch. Launching through a machine baseline is
// refused until the machine baseline is part of the build.
foundation::Result<std::string> resolveMachineLaunch(const std::string& root);

}  // namespace bootstrap::machine
