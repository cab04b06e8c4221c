#pragma once
// Where an installation's candidate generation lives, and the usage lease a
// launch holds on the shared owner programs while the application runs.
// Installations whose programs are the shared launcher programs
// ("ownerProgramRoot") are refused until those programs are part of the build.

#include <functional>
#include <string>

#include "bootstrap/installation/installation_record.hpp"
#include "foundation/errors/error.hpp"

namespace bootstrap::shared_launchers {

using foundation::Result;

// Released once, by release() or at the end of its life.
class OwnerUsageLease {
 public:
  OwnerUsageLease() = default;
  explicit OwnerUsageLease(std::function<void()> release) : release_(std::move(release)) {}
  OwnerUsageLease(OwnerUsageLease&& other) noexcept : release_(std::move(other.release_)) { other.release_ = nullptr; }
  OwnerUsageLease& operator=(OwnerUsageLease&& other) noexcept;
  OwnerUsageLease(const OwnerUsageLease&) = delete;
  OwnerUsageLease& operator=(const OwnerUsageLease&) = delete;
  ~OwnerUsageLease() { release(); }
  void release();

 private:
  std::function<void()> release_;
};

// The usage lease for launching `candidate`: one that releases nothing for an
// installation with its own programs.
Result<OwnerUsageLease> sharedOwnerUsageForInstallation(const std::string& candidate,
                                                        const installation::Installation& record);

// The directory holding the candidate generation: "generations/<candidate>"
// in the machine root for the machine's base generation, in the installation
// root for an installation with its own programs.
Result<std::string> installedOwnerGeneration(const std::string& root, const std::string& candidate,
                                             const installation::Installation& record);

}  // namespace bootstrap::shared_launchers
