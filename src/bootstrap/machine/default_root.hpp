#pragma once
// The installation root the bootstrap assumes when started without "--root".

#include <string>
#include <string_view>

#include "platform/locations.hpp"

namespace bootstrap::machine {

// The machine root of the application bundle that holds the executable, when
// the executable is that bundle's native program ("Contents/MacOS") directly in
// the publisher directory and the machine root holds a regular
// "machine-installation.json"; otherwise the executable's own directory.
std::string defaultInstallationRoot(const std::string& executablePath,
                                    std::string_view publisherDirectory = platform::locations::kPublisherDirectory);

}  // namespace bootstrap::machine
