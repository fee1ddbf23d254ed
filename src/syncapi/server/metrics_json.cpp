/*
 * Turns gathered metric families into the records behind the JSON rendering. JSONMetrics copies
 * single-valued samples directly and sends summaries through AddSummary, which first regroups
 * their flat samples by label set. Both add samples through AddSampleIfValid, which drops
 * non-finite numbers, since JSON has no notation for them.
 */
#include "syncapi/server/metrics_json.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "json/codec.h"

namespace corvanesync::server {

namespace {

// The sample's labels; a summary's "quantile" label is no label of its
// metric but the sample's own quantile.
std::map<std::string, std::string> LabelMap(const metrics::Sample& s, bool summary) {
  std::map<std::string, std::string> out;
  for (const auto& l : s.labels) {
    // Removing "quantile" gives all samples of one summary series the same map, which is what
    // AddSummary groups by.
    if (!summary || l.name != "quantile") out.emplace(l.name, l.value);
  }
  return out;
}

// One summary's samples per label set, in order of first appearance.
struct SummarySeries {
  std::map<std::string, std::string> labels = {};
  std::vector<Sample> quantiles = {};
  double count = 0;
  double sum = 0;
};

// Collects before emitting, so samples may arrive in any order: "lat_sum" ahead of "lat_count"
// still comes out as count, then sum.
void AddSummary(Metric& m, const metrics::MetricFamily& f) {
  std::vector<SummarySeries> series;
  for (const auto& s : f.samples) {
    auto labels = LabelMap(s, true);
    auto it = std::find_if(series.begin(), series.end(), [&](const SummarySeries& x) { return x.labels == labels; });
    // Takes the iterator that insert returns, because growing the vector invalidates older ones.
    if (it == series.end()) it = series.insert(series.end(), SummarySeries{.labels = labels});
    if (s.name == f.name + "_count") {
      it->count = s.value;
    } else if (s.name == f.name + "_sum") {
      it->sum = s.value;
    } else if (const std::string* q = s.LabelValue("quantile")) {
      it->quantiles.push_back({.Value = s.value, .Quantile = std::strtod(q->c_str(), nullptr), .Labels = labels});
    }
  }
  for (auto& x : series) {
    for (auto& q : x.quantiles) m.AddSampleIfValid(std::move(q));
    m.AddSampleIfValid({.Value = x.count, .Type = "count", .Labels = x.labels});
    m.AddSampleIfValid({.Value = x.sum, .Type = "sum", .Labels = x.labels});
  }
}

}  // namespace

bool Sample::IsValid() const { return std::isfinite(Value) && (!Quantile || std::isfinite(*Quantile)); }

void Metric::AddSampleIfValid(Sample s) {
  if (!s.IsValid()) return;
  // Creates the list on the first valid sample only, so a family without one keeps null and not an
  // empty array.
  if (!Samples) Samples.emplace();
  Samples->push_back(std::move(s));
}

std::map<std::string, Metric> JSONMetrics(std::span<const metrics::MetricFamily> families) {
  std::map<std::string, Metric> out;
  for (const auto& f : families) {
    Metric m{.Help = f.help, .Type = std::string(metrics::MetricTypeName(f.type)), .Samples = std::nullopt};
    switch (f.type) {
      case metrics::MetricType::kCounter:
      case metrics::MetricType::kGauge:
      case metrics::MetricType::kUntyped:
        for (const auto& s : f.samples) m.AddSampleIfValid({.Value = s.value, .Labels = LabelMap(s, false)});
        break;
      case metrics::MetricType::kSummary:
        AddSummary(m, f);
        break;
      case metrics::MetricType::kHistogram:
        // The family stays listed with its help and type, but with null samples.
        break;
    }
    out[f.name] = std::move(m);
  }
  return out;
}

}  // namespace corvanesync::server
