/*
 * Spells metric types as text, finds a label in a sample and checks names character by character
 * against ASCII ranges, so the current locale has no effect.
 */
#include "base/metrics/family.h"

namespace corvanesync::metrics {
namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view MetricTypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kSummary:
      return "summary";
    case MetricType::kHistogram:
      return "histogram";
    // Leaves the switch so that a value outside the enumerators also ends as "untyped".
    case MetricType::kUntyped:
      break;
  }
  return "untyped";
}

const std::string* Sample::LabelValue(std::string_view label_name) const {
  for (const Label& l : labels) {
    // Points into this sample's own labels, so it dangles once they change; the first match wins.
    if (l.name == label_name) return &l.value;
  }
  return nullptr;
}

bool IsValidMetricName(std::string_view name) {
  // The loop below lets digits through, so "9lives" is refused here.
  if (name.empty() || !(IsNameStart(name[0]) || name[0] == ':')) return false;
  for (char c : name) {
    if (!(IsNameStart(c) || IsDigit(c) || c == ':')) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || !IsNameStart(name[0]) || name.starts_with("__")) return false;
  for (char c : name) {
    if (!(IsNameStart(c) || IsDigit(c))) return false;
  }
  return true;
}

}  // namespace corvanesync::metrics
