// The gathered form of metrics: families of samples, as the text exposition
// writes them and the text parser reads them back.
//
// A family is one metric name with its help text and type; each sample is
// one line of the exposition (a summary contributes its quantile samples,
// "<name>_sum" and "<name>_count" per label set).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanesync::metrics {

enum class MetricType : unsigned char { kCounter, kGauge, kSummary, kHistogram, kUntyped };

// "counter", "gauge", "summary", "histogram" or "untyped".
std::string_view MetricTypeName(MetricType type);

struct Label {
  std::string name;
  std::string value;
  bool operator==(const Label&) const = default;
};

struct Sample {
  // The full sample name ("x", "x_sum", "x_count", "x_bucket").
  std::string name;
  std::vector<Label> labels;
  double value = 0;
  std::optional<int64_t> timestamp_ms;

  // The value of the label `name`, or null.
  const std::string* LabelValue(std::string_view label_name) const;
  bool operator==(const Sample&) const = default;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Sample> samples;
  bool operator==(const MetricFamily&) const = default;
};

// Metric names match [a-zA-Z_:][a-zA-Z0-9_:]*; label names match
// [a-zA-Z_][a-zA-Z0-9_]*, and names beginning with "__" are reserved.
bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

}  // namespace corvanesync::metrics
