#pragma once
// The account's Mac application wrapper.

#include <string>

#include "foundation/errors/error.hpp"

namespace bootstrap::app_wrapper {

// Finishes or rolls back a wrapper refresh that an earlier run left half done.
foundation::Status recoverMacWrapper(const std::string& root);

}  // namespace bootstrap::app_wrapper
