#pragma once
// The verified copy: places one declared bundle member at one destination so
// that the result is provably the declared bytes. It never overwrites or
// deletes: a destination that already holds the declared content counts as
// done, anything else there is refused, and an interrupted copy continues from
// its partial file (destination + ".copy") after proving that the bytes already
// written are a prefix of the source.

#include <string>

#include "bootstrap/bundles/bundle.hpp"
#include "foundation/files/files.hpp"

namespace bootstrap::bundles {

inline constexpr std::string_view kPartialSuffix = ".copy";

// For a link member the source is not used (pass an empty text). On success
// the destination is a regular file of exactly member.size bytes with SHA-256
// member.sha256 and permission bits member.mode (or a symbolic link with the
// member's target text).
Status copyVerified(const std::string& source, const std::string& destination, const File& member);
struct CopyOptions {
  // A new partial file is readable and writable by its owner only, and gets
  // the member's mode only once its digest matched, just before it is renamed
  // into place: for root's copies, whose bytes nobody may read before they
  // are proved.
  bool privatePartial = false;
};

// The same between entries of folders already open (the partial file lies
// beside the destination); for a link member the source is not used.
Status copyVerified(const foundation::files::Entry& source, const foundation::files::Entry& destination,
                    const File& member, const CopyOptions& options = {});

}  // namespace bootstrap::bundles
