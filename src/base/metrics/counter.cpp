/*
 * Adds whole amounts to an integer and the rest to a double, and sums both on reading.
 */
#include "base/metrics/counter.h"

#include <cmath>

namespace corvanesync::metrics {

void Counter::Add(double v) {
  // Written as a negation so that NaN is dropped along with negative values.
  if (!(v >= 0)) return;
  // The bound is 2^64, which keeps the cast in range; 3.0 goes to the integer, 2.5 to fraction_.
  if (v < 18446744073709551616.0 && v == std::floor(v)) {
    Add(static_cast<uint64_t>(v));
    return;
  }
  fraction_.fetch_add(v, std::memory_order_relaxed);
}

double Counter::Value() const {
  return static_cast<double>(whole_.load(std::memory_order_relaxed)) + fraction_.load(std::memory_order_relaxed);
}

}  // namespace corvanesync::metrics
