#pragma once
// Installing one exact bundle into a private per-user installation: a first
// installation makes the generation active; into an existing one the
// generation is staged as pending. An interrupted installation is continued by
// running it again with the same bundle.

#include <string>

#include "bootstrap/machine/machine.hpp"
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
  // Where a machine baseline may live, for installations derived from one.
  machine::MachineLocations machine;

  // The running program's path and the real user's home from the user database.
  static InstallHost current();
};

// One installation: which bundle goes into which installation root.
struct InstallRequest {
  std::string bundle;  // the folder of the bundle to install
  std::string root;    // the installation root
  std::string data;    // the player data folder recorded for the application
  // Exactly the SHA-256 of the bundle's "quillmar-bundle.json", in lowercase.
  std::string expectedManifest;
  // The account's Mac wrapper is made on a first installation and kept on.
  bool shortcut = true;
  // The caller already holds the root's installation lock (an update applied
  // by the running launch).
  bool lockHeld = false;
};

Status installOwned(const InstallRequest& request, const InstallHost& host);

}  // namespace bootstrap::installation
