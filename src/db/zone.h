// Time zone names: whether a name is a zone of the system zone database.
#pragma once

#include <string_view>

#include "platform/error/error.h"

namespace db {

// Returns nothing when `name` is "UTC", "Local" or a zone file of the system zone database
// (/usr/share/zoneinfo), else "unknown time zone <name>". Names that would leave the zone
// directory (absolute, with "." or ".." elements, with a NUL byte) are unknown; nothing
// outside the zone directory is read.
platform::MaybeError checkTimeZone(std::string_view name);

}  // namespace db
