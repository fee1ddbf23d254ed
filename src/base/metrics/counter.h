// A counter: a value that only goes up (requests served, bytes sent).
#pragma once

#include <atomic>
#include <cstdint>

namespace corvanesync::metrics {

// Safe from any thread. Whole-number additions take one atomic add, so the
// hot path of the connection meters (bytes read and written) never loops;
// fractional additions go into a separate floating part.
class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Inc() { Add(uint64_t{1}); }
  void Add(uint64_t n) { whole_.fetch_add(n, std::memory_order_relaxed); }
  // A negative or NaN `v` is ignored: a counter never goes down.
  void Add(double v);

  double Value() const;

 private:
  std::atomic<uint64_t> whole_{0};
  std::atomic<double> fraction_{0};
};

}  // namespace corvanesync::metrics
