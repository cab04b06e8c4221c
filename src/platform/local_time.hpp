#pragma once
// Times written for people and for records that say when something started:
// RFC 3339 in the machine's local time zone.

#include <string>

#include "foundation/time/rfc3339.hpp"

namespace platform {

// "2026-05-01T14:00:00.5+02:00": the local date and time, the fraction of the
// second with up to nine digits and no trailing zeros (none at all for a whole
// second), and the zone's offset ("Z" where the offset is zero).
std::string localRfc3339(foundation::time::Instant instant);

}  // namespace platform
