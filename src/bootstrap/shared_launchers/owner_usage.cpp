#include "bootstrap/shared_launchers/owner_usage.hpp"

#include "bootstrap/records/records.hpp"

namespace bootstrap::shared_launchers {

using foundation::fail;

namespace {

constexpr std::string_view kSharedOwnerUnavailable = "shared owner programs are not available in this build";

std::string generationEntry(const std::string& name) {
  return std::string(installation::kGenerationsDirectory) + "/" + name;
}

}  // namespace

OwnerUsageLease& OwnerUsageLease::operator=(OwnerUsageLease&& other) noexcept {
  if (this != &other) {
    release();
    release_ = std::move(other.release_);
    other.release_ = nullptr;
  }
  return *this;
}

void OwnerUsageLease::release() {
  if (!release_) return;
  auto release = std::move(release_);
  release_ = nullptr;
  release();
}

Result<OwnerUsageLease> sharedOwnerUsageForInstallation(const std::string&, const installation::Installation& record) {
  if (!record.ownerProgramRoot.empty()) return fail(std::string(kSharedOwnerUnavailable));
  return OwnerUsageLease();
}

Result<std::string> installedOwnerGeneration(const std::string& root, const std::string& candidate,
                                             const installation::Installation& record) {
  if (!record.machineRoot.empty() && candidate == record.baseGeneration) {
    return records::safePath(record.machineRoot, generationEntry(candidate), false);
  }
  if (!record.ownerProgramRoot.empty()) return fail(std::string(kSharedOwnerUnavailable));
  return records::safePath(root, generationEntry(candidate), false);
}

}  // namespace bootstrap::shared_launchers
