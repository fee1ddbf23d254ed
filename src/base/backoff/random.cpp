/*
 * Draws the jitter fraction; each thread seeds its own engine on first use.
 */
#include "base/backoff/random.h"

#include <random>

namespace corvanesync::backoff {

double UniformUnit() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace corvanesync::backoff
