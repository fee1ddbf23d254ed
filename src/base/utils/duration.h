// Durations as messages write them: "2m0s", "1h0m0s", "1.5s", "500ms",
// "2µs", "0s" (hours, minutes and seconds with unit letters from one second
// up, the fraction of a second without trailing zeros; below a second the
// largest unit that is at least 1).
#pragma once

#include <string>

#include "base/runtime/clock.h"

namespace corvanesync::utils {

std::string FormatDuration(Duration d);

// How far away a point in time is, as people say it: "in 3 days", "in 20
// hours", "in 5 minutes", "2 days ago". Whole days from 48 h on, whole
// hours from 2 h on, else whole minutes; `d` negative means past.
std::string FormatRelativeDuration(Duration d);

}  // namespace corvanesync::utils
