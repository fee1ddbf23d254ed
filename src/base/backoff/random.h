// The jitter source of the backoff schedules.
#pragma once

namespace corvanesync::backoff {

// Uniform in [0, 1); thread-safe (one generator per thread).
double UniformUnit();

}  // namespace corvanesync::backoff
