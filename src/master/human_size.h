// Byte counts as people read them in the master's messages and log lines:
// base 1000 with the units "B", "kB", "MB", "GB", "TB", "PB", "EB". Both
// sides of a compatibility check print sizes this way, so the texts of a
// warning are the same wherever it is made. A pure function.
#pragma once

#include <cstdint>
#include <string>

namespace corvanesync::syncmaster {

// Below 1000: the number and " B" ("999 B"). Above: the value divided by
// the largest power of 1000 not above it, rounded half up to one decimal,
// shown with that decimal while below 10 ("1.5 GB", "1.0 kB") and as a
// whole number (again rounded half up) from 10 on ("16 kB" for 15,500
// bytes). A negative count is its magnitude with a leading "-".
std::string HumanSize(int64_t bytes);

}  // namespace corvanesync::syncmaster
