/*
 * Builds a metric, wraps it with its description in a collector and registers that collector. The
 * same shared object goes to the collector and to the caller. A refusal at any step ends in
 * RegistrationFailed, which does not return, so a caller never receives an unregistered metric.
 */
#include "base/metrics/register.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace corvanesync::metrics {
namespace {

[[noreturn]] void RegistrationFailed(std::string_view what) {
  fmt::print(stderr, "fatal: metric registration failed: {}\n", what);
  // abort() need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  // Without this, an empty name would yield a plausible "corvanesync_client"; the empty result
  // fails the name check on registration instead.
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    // Added only once something is written, so an empty subsystem leaves no doubled underscore.
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

namespace detail {

Desc MakeDesc(std::string_view component, std::string_view name, std::string_view help, MetricType type,
              std::span<const std::string_view> label_names) {
  Desc d{.name = BuildFQName(kNamespace, component, name), .help = std::string(help), .type = type, .label_names = {}};
  for (std::string_view l : label_names) d.label_names.emplace_back(l);
  return d;
}

}  // namespace detail

void MustRegister(Registry& registry, std::shared_ptr<const Collector> collector) {
  if (Status s = registry.Register(std::move(collector)); !s) RegistrationFailed(s.error().Message());
}

std::shared_ptr<Counter> MustRegisterCounter(Registry& registry, std::string_view component, std::string_view name,
                                             std::string_view help) {
  auto m = std::make_shared<Counter>();
  MustRegister(registry, std::make_shared<MetricCollector<Counter>>(
                             detail::MakeDesc(component, name, help, MetricType::kCounter, {}), m));
  return m;
}

std::shared_ptr<Gauge> MustRegisterGauge(Registry& registry, std::string_view component, std::string_view name,
                                         std::string_view help) {
  auto m = std::make_shared<Gauge>();
  MustRegister(registry, std::make_shared<MetricCollector<Gauge>>(
                             detail::MakeDesc(component, name, help, MetricType::kGauge, {}), m));
  return m;
}

std::shared_ptr<Summary> MustRegisterSummary(Registry& registry, std::string_view component, std::string_view name,
                                             std::string_view help, std::optional<Objectives> objectives) {
  Desc desc = detail::MakeDesc(component, name, help, MetricType::kSummary, {});
  // An empty set of objectives that was passed explicitly stays empty; only an absent one takes
  // the defaults.
  Objectives chosen = objectives ? std::move(*objectives) : DefaultObjectives();
  for (const auto& [q, e] : chosen) {
    // The negated form also refuses NaN, for which each comparison is false; q < 0 || q > 1 would
    // let it through.
    if (!(q >= 0 && q <= 1) || !(e >= 0 && e < 1)) {
      RegistrationFailed(fmt::format("metric {}: invalid objective {} with error {}", desc.name, q, e));
    }
  }
  auto m = std::make_shared<Summary>(SummaryOpts{.objectives = std::move(chosen)});
  // `desc` is moved only here because the error message above still needs its name.
  MustRegister(registry, std::make_shared<MetricCollector<Summary>>(std::move(desc), m));
  return m;
}

}  // namespace corvanesync::metrics
