// Labelled metrics: one child metric per combination of label values.
//
// The number of label values is part of the type, so a call with the wrong
// count does not compile instead of failing at run time:
//   auto& bytes = vec.WithLabelValues("coordinator", "10.0.0.1:8529");
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/metrics/counter.h"
#include "base/metrics/gauge.h"

namespace corvanesync::metrics {

template <class M, size_t N>
class MetricVec {
 public:
  using Values = std::array<std::string, N>;

  explicit MetricVec(std::function<std::unique_ptr<M>()> make = [] { return std::make_unique<M>(); })
      : make_(std::move(make)) {}
  MetricVec(const MetricVec&) = delete;
  MetricVec& operator=(const MetricVec&) = delete;

  // The child for these label values, made on first use. The reference
  // stays valid as long as the vector lives (children are never removed).
  template <class... V>
  requires(sizeof...(V) == N &&
           (std::is_convertible_v<const V&, std::string_view> && ...)) M& WithLabelValues(const V&... values) {
    Values key{std::string(std::string_view(values))...};
    {
      std::shared_lock lock(mu_);
      if (auto it = children_.find(key); it != children_.end()) return *it->second;
    }
    std::unique_lock lock(mu_);
    auto [it, inserted] = children_.try_emplace(std::move(key));
    if (inserted) it->second = make_();
    return *it->second;
  }

  // Calls `fn(values, child)` for every child in ascending order of values,
  // under a read lock: `fn` must not add children to this vector.
  void ForEach(const std::function<void(const Values&, const M&)>& fn) const {
    std::shared_lock lock(mu_);
    for (const auto& [values, child] : children_) fn(values, *child);
  }

 private:
  std::function<std::unique_ptr<M>()> make_;
  mutable std::shared_mutex mu_;
  std::map<Values, std::unique_ptr<M>> children_;
};

template <size_t N>
using CounterVec = MetricVec<Counter, N>;
template <size_t N>
using GaugeVec = MetricVec<Gauge, N>;

}  // namespace corvanesync::metrics
