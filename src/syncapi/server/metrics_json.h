// The JSON rendering of the metrics registry ("/metrics.json"), for tools
// that do not read the Prometheus text format: one object mapping each
// family's full name to its help, lower-case type and valid samples.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/metrics/family.h"
#include "json/record.h"

namespace corvanesync::server {

struct Sample {
  double Value = 0;
  // The quantile of a summary's quantile sample.
  std::optional<double> Quantile = std::nullopt;
  // "count" or "sum" for a summary's two totals.
  std::string Type = {};
  std::map<std::string, std::string> Labels = {};

  // The value and any quantile are finite.
  bool IsValid() const;
};
CS_RECORD(Sample, CS_FIELD(Value, "value"), CS_FIELD(Quantile, "quantile", omitempty),
          CS_FIELD(Type, "type", omitempty), CS_FIELD(Labels, "labels", omitempty))

struct Metric {
  std::string Help = {};
  std::string Type = {};
  // null when the family has no valid sample.
  std::optional<std::vector<Sample>> Samples = std::nullopt;

  void AddSampleIfValid(Sample s);
};
CS_RECORD(Metric, CS_FIELD(Help, "help"), CS_FIELD(Type, "type"), CS_FIELD(Samples, "samples"))

// Counters, gauges and untyped metrics give one sample per label set; a
// summary gives its quantile samples, then "count" and "sum"; a histogram
// none. Invalid samples are dropped; every family is listed.
std::map<std::string, Metric> JSONMetrics(std::span<const metrics::MetricFamily> families);

}  // namespace corvanesync::server
