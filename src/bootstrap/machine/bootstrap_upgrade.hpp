#pragma once
// An account's own copy of the bootstrap ("quillmar-bootstrap" in its
// installation root) and the identities of a machine baseline and an account.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/installation/installation_record.hpp"
#include "foundation/errors/error.hpp"

namespace bootstrap::machine {

using foundation::Result;
using foundation::Status;

// The two identities describe the same application, in either order: the
// lower revision must be able to succeed to the higher one.
Status compatibleMachineAccountIdentity(const std::optional<bundles::ApplicationIdentity>& baseline,
                                        const std::optional<bundles::ApplicationIdentity>& account,
                                        std::string_view target);

// The bundle's member for its bootstrap program, or "closed bootstrap member absent".
Result<bundles::File> bootstrapMember(const bundles::Bundle& bundle);

// Whether the running program is the fixed machine owner of the
// installation's machine baseline. No, without error, for an installation not
// derived from a machine baseline.
Result<bool> currentProtectedMachineOwner(const std::string& executablePath, const std::string& executableDigest,
                                          const installation::Installation& record);

// Replaces the account's "quillmar-bootstrap" by the program at newPath, when
// newBundle binds the new bytes and one of the record's generations binds the
// bytes installed now.
Status upgradeBootstrap(const std::string& accountRoot, const std::string& newPath, const std::string& newDigest,
                        int64_t newSize, const installation::Installation& record, const bundles::Bundle& newBundle);

}  // namespace bootstrap::machine
