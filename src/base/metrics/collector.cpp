/*
 * Turns the current value of one metric into samples appended to `out`, leaving earlier entries
 * alone and timestamps empty. A counter or gauge gives one sample, a summary a series built from
 * one snapshot.
 */
#include "base/metrics/collector.h"

#include <fmt/format.h>

namespace corvanesync::metrics {

void AppendSamples(std::string_view name, const std::vector<Label>& labels, const Counter& m,
                   std::vector<Sample>& out) {
  out.push_back({.name = std::string(name), .labels = labels, .value = m.Value(), .timestamp_ms = {}});
}

void AppendSamples(std::string_view name, const std::vector<Label>& labels, const Gauge& m, std::vector<Sample>& out) {
  out.push_back({.name = std::string(name), .labels = labels, .value = m.Value(), .timestamp_ms = {}});
}

void AppendSamples(std::string_view name, const std::vector<Label>& labels, const Summary& m,
                   std::vector<Sample>& out) {
  // Read once, so quantiles, sum and count come from the same snapshot.
  SummarySnapshot snap = m.Snapshot();
  for (const auto& [q, value] : snap.quantiles) {
    // A fresh copy each time, so quantile labels neither pile up nor reach the sum and count
    // samples.
    std::vector<Label> with_quantile = labels;
    // A q of 0.99 becomes the label value "0.99".
    with_quantile.push_back({.name = "quantile", .value = fmt::format("{}", q)});
    out.push_back({.name = std::string(name), .labels = std::move(with_quantile), .value = value, .timestamp_ms = {}});
  }
  out.push_back({.name = fmt::format("{}_sum", name), .labels = labels, .value = snap.sum, .timestamp_ms = {}});
  out.push_back({.name = fmt::format("{}_count", name),
                 .labels = labels,
                 .value = static_cast<double>(snap.count),
                 .timestamp_ms = {}});
}

}  // namespace corvanesync::metrics
