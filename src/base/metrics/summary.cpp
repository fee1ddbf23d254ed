/*
 * Updates count and sum on each observation, but holds the values back in a buffer that reaches
 * the quantile streams in batches. A flush runs when the buffer fills, when its period has passed
 * or when a snapshot is taken. It inserts first and rotates the streams second, under the mutex
 * its callers hold.
 */
#include "base/metrics/summary.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvanesync::metrics {
namespace {

constexpr size_t kBufferCap = 500;

}  // namespace

// Never deleted, so the reference stays usable during static destruction.
const Objectives& DefaultObjectives() {
  static const Objectives* objectives = new Objectives{{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};
  return *objectives;
}

Summary::Summary(SummaryOpts opts)
    : objectives_(std::move(opts.objectives)),
      clock_(opts.clock ? *opts.clock : RealClock()),
      stream_duration_(std::chrono::duration_cast<Duration>(opts.max_age / std::max(opts.age_buckets, 1))) {
  // With a period of zero the expiry would never catch up with the clock, and a flush would loop
  // forever.
  if (stream_duration_ <= Duration::zero()) stream_duration_ = Duration(1);
  std::vector<QuantileTarget> targets;
  for (const auto& [q, e] : objectives_) targets.push_back({.quantile = q, .epsilon = e});
  streams_.assign(static_cast<size_t>(std::max(opts.age_buckets, 1)), QuantileStream(targets));
  buffer_.reserve(kBufferCap);
  head_expires_ = clock_.Monotonic() + stream_duration_;
  buffer_expires_ = head_expires_;
}

void Summary::Observe(double v) {
  if (std::isnan(v)) return;
  MonoTime now = clock_.Monotonic();
  std::lock_guard lock(mu_);
  ++count_;
  sum_ += v;
  if (objectives_.empty()) return;
  // Values buffered past a rotation belong to the window they were
  // observed in, so flush before buffering into a new period.
  if (now > buffer_expires_) FlushLocked(now);
  buffer_.push_back(v);
  if (buffer_.size() == kBufferCap) FlushLocked(now);
}

void Summary::FlushLocked(MonoTime now) const {
  for (double v : buffer_) {
    for (QuantileStream& s : streams_) s.Insert(v);
  }
  buffer_.clear();
  while (now > buffer_expires_) buffer_expires_ += stream_duration_;
  // Both expiries start equal and move in whole periods, so they meet again. With ten minutes over
  // five streams, a first flush at minute eleven moves the buffer expiry from 2 to 12 and resets
  // five streams, which empties them all.
  while (head_expires_ != buffer_expires_) {
    streams_[head_].Reset();
    head_ = (head_ + 1) % streams_.size();
    head_expires_ += stream_duration_;
  }
}

SummarySnapshot Summary::Snapshot() const {
  MonoTime now = clock_.Monotonic();
  std::lock_guard lock(mu_);
  SummarySnapshot snap{.count = count_, .sum = sum_, .quantiles = {}};
  if (objectives_.empty()) return snap;
  FlushLocked(now);
  QuantileStream& head = streams_[head_];
  for (const auto& [q, e] : objectives_) {
    double value = head.Count() == 0 ? std::numeric_limits<double>::quiet_NaN() : head.Query(q);
    snap.quantiles.emplace_back(q, value);
  }
  return snap;
}

}  // namespace corvanesync::metrics
