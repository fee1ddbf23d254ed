/*
 * Keeps collectors in a map sorted by metric name and turns them into families on request.
 * Register checks a description and then its name against the map under the exclusive lock, while
 * Names and Gather share the lock. The default registry is created on first use, together with the
 * standard metrics.
 */
#include "base/metrics/registry.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/metrics/standard_metrics.h"

namespace corvanesync::metrics {
namespace {

Status ValidateDesc(const Desc& d) {
  if (!IsValidMetricName(d.name)) return Fail(errors::Newf("invalid metric name \"{}\"", d.name));
  std::set<std::string_view> seen;
  for (const std::string& label : d.label_names) {
    if (!IsValidLabelName(label)) return Fail(errors::Newf("metric {}: invalid label name \"{}\"", d.name, label));
    if (!seen.insert(label).second) return Fail(errors::Newf("metric {}: label \"{}\" given twice", d.name, label));
    if (d.type == MetricType::kSummary && label == "quantile") {
      return Fail(errors::Newf("metric {}: a summary cannot have the label \"quantile\"", d.name));
    }
  }
  return Ok();
}

// The sample names besides its own that a family of this type writes.
std::vector<std::string> ExtraSampleNames(const Desc& d) {
  if (d.type != MetricType::kSummary) return {};
  return {d.name + "_sum", d.name + "_count"};
}

}  // namespace

Status Registry::Register(std::shared_ptr<const Collector> collector) {
  // Refers into the collector, which must stay alive until the map takes it over.
  const Desc& d = collector->desc();
  CS_CHECK(ValidateDesc(d));
  // Held from the first lookup to the insertion; otherwise two threads could both find the same
  // name free.
  std::unique_lock lock(mu_);
  if (collectors_.contains(d.name)) return Fail(errors::Newf("metric {} is already registered", d.name));
  // A new summary must not write into an existing name: "count" is refused when "count_count" is
  // there.
  for (const std::string& extra : ExtraSampleNames(d)) {
    if (collectors_.contains(extra)) {
      return Fail(errors::Newf("metric {} would write samples named {}, which is already registered", d.name, extra));
    }
  }
  // The opposite direction: "lat_sum" is refused when "lat" is a summary. Derived names are not
  // keys of the map, so this walks all collectors.
  for (const auto& [name, other] : collectors_) {
    std::vector<std::string> extras = ExtraSampleNames(other->desc());
    if (std::find(extras.begin(), extras.end(), d.name) != extras.end()) {
      return Fail(errors::Newf("metric {} is already written as a sample of {}", d.name, name));
    }
  }
  collectors_.emplace(d.name, std::move(collector));
  return Ok();
}

std::vector<std::string> Registry::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(collectors_.size());
  for (const auto& [name, c] : collectors_) names.push_back(name);
  return names;
}

std::vector<MetricFamily> Registry::Gather() const {
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    std::shared_lock lock(mu_);
    // Only the pointers are copied under the lock. Collect then runs without it, so a slow
    // collector does not hold up Register, and shared ownership keeps each one alive.
    for (const auto& [name, c] : collectors_) collectors.push_back(c);
  }
  std::vector<MetricFamily> families;
  for (const auto& c : collectors) {
    const Desc& d = c->desc();
    MetricFamily f{.name = d.name, .help = d.help, .type = d.type, .samples = {}};
    c->Collect(f.samples);
    // A collector that added no samples gets no family at all.
    if (!f.samples.empty()) families.push_back(std::move(f));
  }
  return families;
}

namespace {

struct DefaultState {
  Registry registry;
  StandardMetrics standard;
};

DefaultState& State() {
  // Initialisation of a local static runs once, and threads arriving meanwhile wait for it.
  static DefaultState* state = [] {
    auto* s = new DefaultState;
    // Must use this registry directly: DefaultRegistry() would enter State() again while its
    // static is still being initialised.
    s->standard = RegisterStandardMetrics(s->registry);
    return s;
  }();
  return *state;
}

}  // namespace

Registry& DefaultRegistry() { return State().registry; }

const StandardMetrics& DefaultStandardMetrics() { return State().standard; }

}  // namespace corvanesync::metrics
