#include "base/metrics/quantile_stream.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvanesync::metrics {
namespace {

constexpr size_t kBufferCap = 500;

}  // namespace

QuantileStream::QuantileStream(std::vector<QuantileTarget> targets) : targets_(std::move(targets)) {
  buffer_.reserve(kBufferCap);
}

void QuantileStream::Insert(double v) {
  if (!buffer_.empty() && v < buffer_.back()) buffer_sorted_ = false;
  buffer_.push_back(v);
  if (buffer_.size() == kBufferCap) Flush();
}

double QuantileStream::Query(double q) {
  if (tuples_.empty()) {
    // Too few values for a merge yet: answer exactly from the buffer.
    if (buffer_.empty()) return 0;
    if (!buffer_sorted_) {
      std::sort(buffer_.begin(), buffer_.end());
      buffer_sorted_ = true;
    }
    size_t i = static_cast<size_t>(std::ceil(static_cast<double>(buffer_.size()) * q));
    if (i > 0) --i;
    return buffer_[std::min(i, buffer_.size() - 1)];
  }
  Flush();
  // The answer is the last tuple whose greatest possible rank stays within
  // qn + en for the target (q, e); the invariant keeps its least possible
  // rank above qn - en. Another target may make the invariant at qn smaller
  // than 2en, so the target's own error sets the window.
  double half_window = Invariant(q * n_) / 2;
  for (const QuantileTarget& target : targets_) {
    if (target.quantile == q) half_window = target.epsilon * n_;
  }
  const double t = q * n_ + half_window;
  double rank = 0;
  for (size_t i = 1; i < tuples_.size(); ++i) {
    rank += tuples_[i - 1].width;
    if (rank + tuples_[i].width + tuples_[i].delta > t) return tuples_[i - 1].value;
  }
  return tuples_.back().value;
}

void QuantileStream::Reset() {
  buffer_.clear();
  buffer_sorted_ = true;
  tuples_.clear();
  n_ = 0;
}

double QuantileStream::Invariant(double rank) const {
  double m = std::numeric_limits<double>::max();
  for (const QuantileTarget& t : targets_) {
    // The published invariant is max(2er/q, 2e(n-r)/(1-q)). Just below the
    // target rank it allows a tuple slightly more than 2en of uncertainty,
    // so a query can miss its error bound (descending input shows it). The
    // (1-q+e) denominator keeps every tuple that could straddle the window
    // qn +- en within 2en. Both terms grow as values arrive (r and n-r never
    // shrink), so a tuple that once met the invariant meets it later too.
    double below = 2 * t.epsilon * (n_ - rank) / (1 - t.quantile + t.epsilon);
    double above = t.quantile > 0 ? 2 * t.epsilon * rank / t.quantile : below;
    m = std::min(m, std::max(below, above));
  }
  return m;
}

void QuantileStream::Flush() {
  if (buffer_.empty()) return;
  if (!buffer_sorted_) std::sort(buffer_.begin(), buffer_.end());
  // One linear merge of the sorted buffer into the sorted tuples. A new
  // value's rank uncertainty is what the invariant allows at its rank,
  // except at the ends of the list, where the rank is exact.
  std::vector<Tuple> merged;
  merged.reserve(tuples_.size() + buffer_.size());
  double rank = 0;
  size_t i = 0;
  for (double v : buffer_) {
    while (i < tuples_.size() && tuples_[i].value <= v) {
      rank += tuples_[i].width;
      merged.push_back(tuples_[i++]);
    }
    double delta = 0;
    if (!merged.empty() && i < tuples_.size()) delta = std::max(0.0, std::floor(Invariant(rank)) - 1);
    merged.push_back(Tuple{.value = v, .width = 1, .delta = delta});
    rank += 1;
    n_ += 1;
  }
  merged.insert(merged.end(), tuples_.begin() + static_cast<std::ptrdiff_t>(i), tuples_.end());
  tuples_ = std::move(merged);
  buffer_.clear();
  buffer_sorted_ = true;
  Compress();
}

void QuantileStream::Compress() {
  if (tuples_.size() < 3) return;
  // Walk from the top, folding a tuple into its successor while the pair
  // still meets the invariant at the tuple's rank. The first tuple (the
  // minimum) is kept so the lowest quantiles stay exact at their end.
  std::vector<Tuple> kept;
  kept.reserve(tuples_.size());
  Tuple succ = tuples_.back();
  double suffix = succ.width;  // widths of everything from succ upward
  for (size_t i = tuples_.size() - 1; i-- > 1;) {
    const Tuple& c = tuples_[i];
    double rank = n_ - suffix - c.width;
    if (c.width + succ.width + succ.delta <= Invariant(rank)) {
      succ.width += c.width;
    } else {
      kept.push_back(succ);
      succ = c;
    }
    suffix += c.width;
  }
  kept.push_back(succ);
  kept.push_back(tuples_.front());
  std::reverse(kept.begin(), kept.end());
  tuples_ = std::move(kept);
}

}  // namespace corvanesync::metrics
