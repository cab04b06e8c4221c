#pragma once
// Removing the program files of a per-user installation and nothing else:
// every file goes only when it is exactly what its generation's descriptor
// declares; anything unknown or modified stays, is counted and reported, and
// the installation record is then kept as evidence. The player data directory
// is never touched. A completed uninstall leaves the detached owner receipt
// "owner-account-detached.json" behind.

#include <cstddef>
#include <string>

#include "bootstrap/supervision/supervision.hpp"
#include "foundation/errors/error.hpp"

namespace bootstrap::installation {

using foundation::Result;
using foundation::Status;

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
