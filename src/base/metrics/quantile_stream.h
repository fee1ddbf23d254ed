// A streaming estimator of targeted quantiles (Cormode, Korn, Muthukrishnan,
// Srivastava: "Effective Computation of Biased Quantiles over Data Streams",
// ICDE 2005), the estimator Prometheus client summaries use.
//
// For each target (q, e) the value returned by Query(q) has a rank within
// [(q - e) n, (q + e) n] among the n values inserted. The published
// invariant misses that bound on descending input; ours is tightened below
// the target rank (see Invariant) so that it holds for any order. The stream keeps a
// compressed list of (value, width, delta) tuples whose size grows with
// log(n) and 1/e rather than with n, so a summary can observe without bound.
#pragma once

#include <cstddef>
#include <vector>

namespace corvanesync::metrics {

struct QuantileTarget {
  double quantile = 0;
  double epsilon = 0;
};

// Not safe for concurrent use; the summary that owns it locks.
class QuantileStream {
 public:
  explicit QuantileStream(std::vector<QuantileTarget> targets);

  void Insert(double v);
  // The estimate for `q` (0 when nothing was inserted). Queries for
  // quantiles other than the targets carry no error guarantee.
  double Query(double q);
  void Reset();
  // Values inserted since the last Reset.
  size_t Count() const { return static_cast<size_t>(n_) + buffer_.size(); }

 private:
  struct Tuple {
    double value = 0;
    double width = 0;  // g: rank distance to the previous tuple
    double delta = 0;  // uncertainty of this tuple's rank
  };

  // f(r, n): the largest g + delta allowed for a tuple at rank r.
  double Invariant(double rank) const;
  void Flush();
  void Compress();

  std::vector<QuantileTarget> targets_;
  // Values not yet merged, flushed when full and before a merged query.
  std::vector<double> buffer_;
  bool buffer_sorted_ = true;
  std::vector<Tuple> tuples_;
  double n_ = 0;  // values merged into tuples_
};

}  // namespace corvanesync::metrics
