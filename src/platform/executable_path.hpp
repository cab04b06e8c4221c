#pragma once
// The absolute path of the running program, as it was started: the kernel's
// record of the executed path, made absolute against the working directory the
// process started in.

#include <string>

#include "foundation/errors/error.hpp"

namespace platform {

// Call first thing in main(), before anything changes the working directory.
void rememberStartDirectory();
// "cannot find executable path" when the start path cannot be determined.
foundation::Result<std::string> ownExecutablePath();
// The lexical rule on its own: start path and start directory to absolute path.
foundation::Result<std::string> absoluteStartPath(std::string_view started, std::string_view startDirectory);

}  // namespace platform
