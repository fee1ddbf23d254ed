// What a registry holds: a described metric that appends its samples.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/metrics/counter.h"
#include "base/metrics/family.h"
#include "base/metrics/gauge.h"
#include "base/metrics/summary.h"
#include "base/metrics/vec.h"

namespace corvanesync::metrics {

struct Desc {
  std::string name;  // full name, e.g. "corvanesync_client_bytes_in"
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<std::string> label_names;
};

// Collect is called concurrently with updates of the metric and with other
// gathers; it must only read.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual const Desc& desc() const = 0;
  virtual void Collect(std::vector<Sample>& out) const = 0;
};

// The samples of one metric under `labels`: one sample for a counter or a
// gauge; for a summary one per quantile (label "quantile" added last), then
// "<name>_sum" and "<name>_count".
void AppendSamples(std::string_view name, const std::vector<Label>& labels, const Counter& m, std::vector<Sample>& out);
void AppendSamples(std::string_view name, const std::vector<Label>& labels, const Gauge& m, std::vector<Sample>& out);
void AppendSamples(std::string_view name, const std::vector<Label>& labels, const Summary& m, std::vector<Sample>& out);

// A single metric without labels.
template <class M>
class MetricCollector final : public Collector {
 public:
  MetricCollector(Desc desc, std::shared_ptr<const M> metric) : desc_(std::move(desc)), metric_(std::move(metric)) {}
  const Desc& desc() const override { return desc_; }
  void Collect(std::vector<Sample>& out) const override { AppendSamples(desc_.name, {}, *metric_, out); }

 private:
  Desc desc_;
  std::shared_ptr<const M> metric_;
};

// A labelled vector; its children in ascending order of label values.
template <class M, size_t N>
class VecCollector final : public Collector {
 public:
  VecCollector(Desc desc, std::shared_ptr<const MetricVec<M, N>> vec) : desc_(std::move(desc)), vec_(std::move(vec)) {}
  const Desc& desc() const override { return desc_; }
  void Collect(std::vector<Sample>& out) const override {
    vec_->ForEach([&](const typename MetricVec<M, N>::Values& values, const M& child) {
      std::vector<Label> labels;
      labels.reserve(N);
      for (size_t i = 0; i < N; ++i) labels.push_back({.name = desc_.label_names[i], .value = values[i]});
      AppendSamples(desc_.name, labels, child, out);
    });
  }

 private:
  Desc desc_;
  std::shared_ptr<const MetricVec<M, N>> vec_;
};

}  // namespace corvanesync::metrics
