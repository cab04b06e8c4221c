#pragma once
// The installation root the bootstrap assumes when started without "--root".

#include <string>
#include <string_view>

namespace bootstrap::machine {

// The machine root of the application bundle that holds the executable, when
// the executable is that bundle's native program ("Contents/MacOS") directly in
// the publisher directory and the machine root holds a regular
// "machine-installation.json"; the installation directory when the executable
// is that of the account's Mac wrapper elsewhere (a "<name>.app" whose parent's
// "shortcut.json" names it); otherwise the executable's own directory.
// An empty home is looked up in the user database when it is needed.
std::string defaultInstallationRoot(const std::string& executablePath, std::string_view publisherDirectory,
                                    std::string_view home = {});

}  // namespace bootstrap::machine
