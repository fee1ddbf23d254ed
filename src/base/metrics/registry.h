// A registry of metrics, gathered into families for exposition.
//
// The process has one default registry that every subsystem registers into
// once at start-up (see register.h); tests make their own `Registry` so
// that they can register the same names again.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/metrics/collector.h"
#include "base/metrics/family.h"

namespace corvanesync::metrics {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Refuses, with an error naming the metric: an invalid metric or label
  // name, a label name given twice, a summary with a "quantile" label, and
  // a name taken already, including by the "_sum"/"_count" samples of a
  // summary, so that every exposition parses back unambiguously.
  Status Register(std::shared_ptr<const Collector> collector);

  // The full names registered, ascending.
  std::vector<std::string> Names() const;

  // Every family that has samples, ascending by name. Safe while metrics
  // are updated and registered.
  std::vector<MetricFamily> Gather() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Collector>, std::less<>> collectors_;
};

// The process-wide registry; it already holds the metrics of
// standard_metrics.h. Never destroyed, so metrics may be updated during
// static destruction.
Registry& DefaultRegistry();

}  // namespace corvanesync::metrics
