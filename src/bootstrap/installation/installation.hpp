#pragma once
// Installing one exact bundle into a private per-user installation, and
// removing its program files. A first installation makes the generation
// active; into an existing one the generation is staged as pending; an
// interrupted installation is continued by running it again with the same
// bundle. Removal takes only files that are exactly what their generation's
// descriptor declares; anything unknown or modified stays, is counted and
// reported, and the installation record is then kept as evidence. The player
// data directory is never touched, and a completed uninstall leaves the
// detached owner receipt "owner-account-detached.json" behind.
// This is the folder's public header. The records of an installation root,
// which the launch, supervision, retention and the machine code read too, are
// in installation_record/ below all of them.

#include <cstddef>
#include <string>
#include <string_view>

#include "bootstrap/machine/machine.hpp"
#include "bootstrap/supervision/supervision.hpp"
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

inline constexpr std::string_view kUninstallIncomplete =
    "uninstall retained unknown or modified program files; installation evidence preserved";

// The --uninstall mode: takes the installation lock, deals with an owner left
// by an earlier run, then removes. `home` is the account's home directory (for
// the Mac wrapper's link).
Status uninstall(const std::string& directory, const std::string& home, supervision::GroupTimings timings = {});

// The removal itself; the caller holds the installation lock and the
// application has ended.
Status uninstallClosed(const std::string& directory, const std::string& home);

// Removes one generation's unchanged files; returns how many items it had to
// keep (0 when the generation is gone).
Result<size_t> removeOwnedUninstallGeneration(const std::string& generation, const std::string& name);

}  // namespace bootstrap::installation
