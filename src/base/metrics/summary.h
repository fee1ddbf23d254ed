// A summary: observed values (latencies, sizes) reported as their count,
// their sum and chosen quantiles over a sliding age window.
//
// Quantiles come from targeted-quantile streams (quantile_stream.h) rather
// than an exact window: a busy summary may see millions of values per
// window, and the streams keep only a compressed list whose size depends on
// the allowed errors, with each reported quantile's rank within its error.
// The window is kept the way Prometheus clients keep it: `age_buckets`
// streams each receive every value and are reset in turn, one every
// max_age / age_buckets; the oldest stream answers, so a reported quantile
// covers between (age_buckets - 1) / age_buckets of max_age and max_age of
// history. Count and sum cover the summary's whole life.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "base/metrics/quantile_stream.h"
#include "base/runtime/clock.h"

namespace corvanesync::metrics {

// Quantile -> allowed rank error.
using Objectives = std::map<double, double>;

// The objectives a summary gets when none are given.
const Objectives& DefaultObjectives();

struct SummaryOpts {
  Objectives objectives;  // may be empty: then only count and sum
  std::chrono::nanoseconds max_age = std::chrono::minutes(10);
  int age_buckets = 5;
  Clock* clock = nullptr;  // null: RealClock()
};

struct SummarySnapshot {
  uint64_t count = 0;
  double sum = 0;
  // (quantile, value) in ascending quantile order; NaN values while the
  // window holds no observation.
  std::vector<std::pair<double, double>> quantiles;
};

// Safe from any thread. `Observe` takes a mutex for an append to a small
// buffer; the streams are fed in batches.
class Summary {
 public:
  explicit Summary(SummaryOpts opts);
  Summary(const Summary&) = delete;
  Summary& operator=(const Summary&) = delete;

  // A NaN value is ignored.
  void Observe(double v);
  SummarySnapshot Snapshot() const;

 private:
  // Called with mu_ held.
  void FlushLocked(MonoTime now) const;

  Objectives objectives_;
  Clock& clock_;
  Duration stream_duration_;

  mutable std::mutex mu_;
  uint64_t count_ = 0;
  double sum_ = 0;
  mutable std::vector<double> buffer_;
  mutable MonoTime buffer_expires_;
  mutable std::vector<QuantileStream> streams_;
  mutable size_t head_ = 0;
  mutable MonoTime head_expires_;
};

}  // namespace corvanesync::metrics
