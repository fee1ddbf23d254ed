// The server's version string as the version-1 driver names it: the same
// type as the version-2 driver's, so versions compare the same everywhere.
#pragma once

#include "driver/v2/corvanedb/version.h"

namespace corvanesync::driver {

using Version = corvanedb::Version;

}  // namespace corvanesync::driver
