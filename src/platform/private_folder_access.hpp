#pragma once
// The private access of a folder: its owner alone may change it, and one other
// account may list it and pass through it, nothing more.
//
// On macOS this is a folder of mode 0700 with one access control entry
// ("user:<name> allow list,search,readattr,readextattr,readsecurity"). Here it
// is the folder's POSIX access ACL, written and read through the
// "system.posix_acl_access" attribute: owner rwx, the account r-x, owning group
// and others nothing, the mask r-x, and no default ACL. With a named entry the
// group bits of the mode show the mask, so such a folder reads as mode 0750.

#include <sys/types.h>

#include "foundation/errors/error.hpp"
#include "foundation/files/files.hpp"

namespace platform {

// Drops every access and default entry of the folder, sets its mode to 0700,
// then lets `account` list and search it.
foundation::Status grantPrivateFolderAccess(const foundation::files::Folder& folder, uid_t account);

enum class PrivateFolderAccess {
  exact,          // mode 0700 plus exactly the one entry for the account
  modeDiffers,    // owner, group or other bits that the private form never has
  entriesDiffer,  // no entry, another entry, another account, or a default ACL
};

// How the folder's access compares with the private access for `account`. An
// error when the access cannot be read at all.
foundation::Result<PrivateFolderAccess> privateFolderAccess(const foundation::files::Folder& folder, uid_t account);

}  // namespace platform
