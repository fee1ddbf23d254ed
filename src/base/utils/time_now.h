// The current time as the sync master reads it.
#pragma once

#include <functional>

#include "base/runtime/clock.h"

namespace corvanesync::utils {

// The system clock by default. Tests may replace it before the code under
// test starts threads that read it; it is not guarded against replacement
// while being read.
extern std::function<WallTime()> TimeNow;

}  // namespace corvanesync::utils
